/*
 * Exercises the class registry through its public functions: registration, look-up by name and
 * type, instance creation, refused duplicates and a race between threads. Registrations outlast
 * the test that makes them, so each test registers under a name of its own.
 */
#include "platform/foundation/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace vk::runtime {
namespace {

// Answers exactly one selector, which lets the tests tell its instances from those of the plain
// Object base.
class Greeter : public Object {
 public:
  bool RespondsTo(std::string_view selector) const override { return selector == "greet"; }
};

class NeverRegistered : public Object {};

TEST(RuntimeTest, RegisteredClassIsFoundByNameAndCreatesInstancesThatKnowIt) {
  auto registered = RegisterClass<Greeter>("RuntimeTest.Greeter");
  ASSERT_TRUE(registered.ok()) << registered.error().description;

  const Class* cls = LookUpClass("RuntimeTest.Greeter");
  ASSERT_EQ(cls, registered.value());
  EXPECT_EQ(NameOfClass(cls), "RuntimeTest.Greeter");
  EXPECT_EQ(NameOfClass<Greeter>(), "RuntimeTest.Greeter");

  std::shared_ptr<Object> a = cls->CreateInstance();
  std::shared_ptr<Object> b = cls->CreateInstance();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b) << "each request is a new instance";
  EXPECT_NE(dynamic_cast<Greeter*>(a.get()), nullptr);
  EXPECT_EQ(a->object_class(), cls);
  EXPECT_TRUE(a->RespondsTo("greet"));
  // Selectors are compared whole, so a trailing colon makes a different one.
  EXPECT_FALSE(a->RespondsTo("greet:"));
}

TEST(RuntimeTest, UnknownNamesAndTypesAreAbsent) {
  EXPECT_EQ(LookUpClass("RuntimeTest.Missing"), nullptr);
  EXPECT_EQ(LookUpClass(""), nullptr);
  EXPECT_EQ(NameOfClass(nullptr), "");
  // The type look-up gives null, which NameOfClass turns into an empty string.
  EXPECT_EQ(NameOfClass<NeverRegistered>(), "");
  EXPECT_FALSE(NeverRegistered().RespondsTo("anything"));
  EXPECT_EQ(NeverRegistered().object_class(), nullptr);
}

TEST(RuntimeTest, RegisteringANameTwiceKeepsTheFirstClass) {
  // This overload is given no type, so Greeter's entry in the type index is left untouched.
  auto first = RegisterClass("RuntimeTest.Twice", [] { return std::make_shared<Greeter>(); });
  ASSERT_TRUE(first.ok());
  auto second = RegisterClass("RuntimeTest.Twice", [] { return std::make_shared<Object>(); });
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().description.find("RuntimeTest.Twice"), std::string::npos);
  EXPECT_EQ(LookUpClass("RuntimeTest.Twice"), first.value());
  // The refused factory would have made a plain Object, which answers no selector; answering
  // "greet" proves the first factory is still in place.
  EXPECT_TRUE(LookUpClass("RuntimeTest.Twice")->CreateInstance()->RespondsTo("greet"));

  EXPECT_FALSE(RegisterClass("", [] { return std::make_shared<Object>(); }).ok());
}

TEST(RuntimeTest, ClassWithoutFactoryIsFoundButCreatesNothing) {
  // nullptr becomes an empty Factory, the case in which CreateInstance returns null.
  auto registered = RegisterClass("RuntimeTest.Abstract", nullptr);
  ASSERT_TRUE(registered.ok());
  EXPECT_EQ(registered.value()->CreateInstance(), nullptr);
}

TEST(RuntimeTest, ConcurrentRegistrationOfOneNameHasOneWinner) {
  constexpr int kThreads = 8;
  // Holds every thread until all eight have arrived, so that the registrations overlap as much as
  // possible.
  std::latch start(kThreads);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (RegisterClass("RuntimeTest.Raced", [] { return std::make_shared<Object>(); }).ok()) {
        ++winners;
      }
      // Holds for losers too: a registration is refused only when the name is already in the
      // table.
      EXPECT_NE(LookUpClass("RuntimeTest.Raced"), nullptr);
    });
  }
  // The threads use start and winners by reference, so they must finish before the count is read
  // and these locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace vk::runtime
