/*
 * Runs `ResolveModuleProviders` against classes registered for the suite, one for each way an
 * entry can succeed or fail, and checks both the returned map and the log lines captured by the
 * fixture.
 */
#include "registry/module_providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/log.h"

namespace vk::registry {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class Provider : public runtime::Object {
 public:
  bool RespondsTo(std::string_view selector) const override {
    return selector == kModuleForInvokerSelector;
  }
};
// Keeps the inherited `RespondsTo`, which the tests expect to refuse the selector: the class
// constructs but does not qualify.
class NotAProvider : public runtime::Object {};

struct LogEntry {
  std::string source;
  LogLevel level;
  std::string text;
};

class ModuleProvidersTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so each class name is registered a single time
  // however many tests follow.
  static void SetUpTestSuite() {
    ASSERT_TRUE(runtime::RegisterClass<Provider>("ModuleTest.Provider").ok());
    ASSERT_TRUE(runtime::RegisterClass<NotAProvider>("ModuleTest.NotAProvider").ok());
    // Registered with a null factory: the lookup succeeds but no instance comes out, which reaches
    // the "does not offer" branch, not the "not found" one.
    ASSERT_TRUE(runtime::RegisterClass("ModuleTest.NoInstances", nullptr).ok());
  }

  // Must stay declared before `sink_`: members are destroyed in reverse order, so the sink goes
  // first and cannot write to a dead vector.
  std::vector<LogEntry> logs_;
  ScopedLogSink sink_{[this](std::string_view source, LogLevel level, std::string_view text) {
    // Copies the views into strings, since the entries are read after the logging call has
    // returned.
    logs_.push_back({std::string(source), level, std::string(text)});
  }};
};

TEST_F(ModuleProvidersTest, StoresOneInstanceOfEachProviderThatOffersTheOperation) {
  ModuleProviders providers = ResolveModuleProviders(
      {{"Alpha", "ModuleTest.Provider"}, {"Beta", "ModuleTest.Provider"}});
  ASSERT_EQ(providers.size(), 2u);
  for (const auto& [module, provider] : providers) {
    ASSERT_NE(provider, nullptr) << module;
    EXPECT_EQ(runtime::NameOfClass(provider->object_class()), "ModuleTest.Provider");
  }
  // Both modules name the same class, so equal pointers would mean that one instance was shared.
  EXPECT_NE(providers.at("Alpha"), providers.at("Beta")) << "one instance per module";
  EXPECT_THAT(logs_, IsEmpty());
}

TEST_F(ModuleProvidersTest, LeavesOutAndLogsProvidersThatCannotServe) {
  ModuleProviders providers = ResolveModuleProviders({
      {"Good", "ModuleTest.Provider"},
      {"Lacking", "ModuleTest.NotAProvider"},
      {"Missing", "ModuleTest.NotInTheRuntime"},
      {"Abstract", "ModuleTest.NoInstances"},
  });
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_TRUE(providers.contains("Good"));

  // One error per unusable provider, in module-name order, each naming it.
  std::vector<std::string> texts;
  for (const LogEntry& e : logs_) {
    EXPECT_EQ(e.source, "script");
    EXPECT_EQ(e.level, LogLevel::kError);
    texts.push_back(e.text);
  }
  // The map sorts the modules as Abstract, Good, Lacking, Missing whatever order they are written
  // in; Good logs nothing, which leaves these three texts in this order.
  EXPECT_THAT(texts,
              ElementsAre(AllOf(HasSubstr("ModuleTest.NoInstances"), HasSubstr("does not offer")),
                          AllOf(HasSubstr("ModuleTest.NotAProvider"), HasSubstr("does not offer"),
                                HasSubstr(std::string(kModuleForInvokerSelector))),
                          AllOf(HasSubstr("ModuleTest.NotInTheRuntime"),
                                HasSubstr("not found in the run-time"))));
}

TEST_F(ModuleProvidersTest, EmptySourceGivesEmptyTableAndNoLog) {
  EXPECT_THAT(ResolveModuleProviders({}), IsEmpty());
  EXPECT_THAT(logs_, IsEmpty());
}

}  // namespace
}  // namespace vk::registry
