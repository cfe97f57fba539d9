/*
 * Checks that registry tables are shared by address, built on demand and built once even under
 * contention. Default-constructed providers are compared with each other and with one made over a
 * private `RegistryTables`, whose sources the test alters before construction. The last test
 * drives `LazyTable` directly to cover a build that throws.
 */
#include "registry/dependency_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/foundation/log.h"
#include "platform/views/view.h"

namespace vk::registry {
namespace {

using ::testing::IsEmpty;

TEST(DependencyProviderTest, EveryQueryReturnsTheSameProcessWideTable) {
  const DependencyProvider first;
  const DependencyProvider second;
  // Compares addresses, not contents: two separately built empty tables would be equal by value
  // and hide a lost sharing.
  EXPECT_EQ(&first.URLRequestHandlerClassNames(), &second.URLRequestHandlerClassNames());
  EXPECT_EQ(&first.ImageDataDecoderClassNames(), &second.ImageDataDecoderClassNames());
  EXPECT_EQ(&first.ImageURLLoaderClassNames(), &second.ImageURLLoaderClassNames());
  EXPECT_EQ(&first.ModuleProviderTable(), &second.ModuleProviderTable());
  EXPECT_EQ(&first.ApplicationComponents(), &second.ApplicationComponents());

  EXPECT_EQ(&first.ApplicationComponents(), &first.ApplicationComponents());
  EXPECT_EQ(&first.ModuleProviderTable(), &first.ModuleProviderTable());
}

TEST(DependencyProviderTest, ApplicationHasNoClassListsOrModuleProviders) {
  std::vector<std::string> logged;
  // The sink writes to `logged` by reference, so `logged` is declared first and destroyed last.
  ScopedLogSink sink([&](std::string_view, LogLevel, std::string_view text) {
    logged.emplace_back(text);
  });
  const DependencyProvider provider;
  EXPECT_THAT(provider.URLRequestHandlerClassNames(), IsEmpty());
  EXPECT_THAT(provider.ImageDataDecoderClassNames(), IsEmpty());
  EXPECT_THAT(provider.ImageURLLoaderClassNames(), IsEmpty());
  EXPECT_THAT(provider.ModuleProviderTable(), IsEmpty());
  EXPECT_EQ(provider.ApplicationComponents().size(), 46u);
  EXPECT_THAT(logged, IsEmpty());
}

// Lives at namespace scope because the run-time default-constructs the provider, leaving no way to
// pass a counter in; atomic because any of the test's threads may run the constructor.
std::atomic<int> g_provider_constructions{0};

class CountedProvider : public runtime::Object {
 public:
  CountedProvider() {
    ++g_provider_constructions;
    // Keeps the first build going while the other threads arrive, so that a
    // build that is not guarded would be started again.
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  }
  // Without this answer `ResolveModuleProviders` would drop the entry, and `at("Counted")` below
  // would throw inside a thread.
  bool RespondsTo(std::string_view selector) const override {
    return selector == kModuleForInvokerSelector;
  }
};

TEST(RegistryTablesTest, ConcurrentFirstRequestsBuildEachTableOnce) {
  ASSERT_TRUE(runtime::RegisterClass<CountedProvider>("ProviderTest.Counted").ok());
  views::RegisterViewClasses();
  TableSources sources = ApplicationTableSources();
  sources.url_request_handler_class_names = {"ProviderTest.Handler"};
  sources.module_providers = {{"Counted", "ProviderTest.Counted"}};
  const RegistryTables tables(std::move(sources));
  const DependencyProvider provider(tables);

  constexpr int kThreads = 8;
  struct Seen {
    const void* handlers = nullptr;
    const void* modules = nullptr;
    const void* components = nullptr;
    const void* module_instance = nullptr;
  };
  std::vector<Seen> seen(kThreads);
  // The count equals the number of threads, so none gets past the latch until all eight have
  // arrived and their first requests can overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed; `join` makes the writes visible to the checks.
      seen[i].handlers = &provider.URLRequestHandlerClassNames();
      seen[i].modules = &provider.ModuleProviderTable();
      seen[i].components = &provider.ApplicationComponents();
      seen[i].module_instance = provider.ModuleProviderTable().at("Counted").get();
    });
  }
  for (auto& t : threads) t.join();

  // One source entry names the counted class, so each build of the module table adds one: a second
  // build would give 2.
  EXPECT_EQ(g_provider_constructions.load(), 1) << "the module table was resolved once";
  for (const Seen& s : seen) {
    EXPECT_EQ(s.handlers, seen[0].handlers);
    EXPECT_EQ(s.modules, seen[0].modules);
    EXPECT_EQ(s.components, seen[0].components);
    EXPECT_EQ(s.module_instance, seen[0].module_instance);
  }
  EXPECT_EQ(provider.URLRequestHandlerClassNames(),
            std::vector<std::string>{"ProviderTest.Handler"});
  EXPECT_EQ(provider.ApplicationComponents().size(), 46u);
  EXPECT_NE(&provider.ApplicationComponents(), &DependencyProvider().ApplicationComponents())
      << "separate tables objects build separate tables";
}

TEST(LazyTableTest, ABuildThatThrowsIsRetriedByTheNextRequest) {
  // Traced: the first `Get` raises this to 1 and throws, the second raises it to 2 and stores 7,
  // the third returns the stored 7 without building.
  int attempts = 0;
  LazyTable<int> table([&] {
    if (++attempts == 1) throw std::runtime_error("first build fails");
    return 7;
  });
  EXPECT_THROW(table.Get(), std::runtime_error);
  EXPECT_EQ(table.Get(), 7);
  EXPECT_EQ(table.Get(), 7);
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace vk::registry
