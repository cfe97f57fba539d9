/*
 * Checks the component table at two levels: the application's own table, reached through
 * DependencyProvider, and small tables built from specs made up for a test. The first group pins
 * the order, names and classes of the real entries and creates a view from each. The second covers
 * ordering, the empty list and both build errors, using classes the fixture registers under names
 * of their own. The last test checks that a bad spec ends the process only when the component
 * table is requested.
 */
#include "registry/component_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/views/view.h"
#include "registry/dependency_provider.h"

namespace vk::registry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Copies out the component names in table order, so a test can compare the sequence in one
// matcher.
std::vector<std::string> Names(const ComponentTable& table) {
  std::vector<std::string> names;
  for (const Component& c : table.entries()) names.push_back(c.name);
  return names;
}

TEST(ApplicationComponentTableTest, HasTheFiveFamiliesInOrder) {
  // The provider is a temporary, but the reference stays valid: the table belongs to the
  // process-wide tables, which are never destroyed.
  const ComponentTable& table = DependencyProvider().ApplicationComponents();
  ASSERT_EQ(table.size(), 46u);

  // Each family is one contiguous run of its package prefix, in this order.
  struct Family {
    std::string prefix;
    std::size_t count;
  };
  // The counts add up to 46: 3 + 1 + 2 + 11 + 29.
  const std::vector<Family> families = {
      {"VKAd", 3}, {"VKPager", 1}, {"VKSafeArea", 2}, {"VKScreen", 11}, {"VKSvg", 29}};
  // Runs on across the families without being reset, so each family must start where the one
  // before it ended: at 0, 3, 4, 6 and 17.
  std::size_t at = 0;
  for (const Family& family : families) {
    for (std::size_t i = 0; i < family.count; ++i, ++at) {
      EXPECT_TRUE(table.entries()[at].name.starts_with(family.prefix))
          << "entry " << at << " (" << table.entries()[at].name << ") should be in family "
          << family.prefix;
    }
  }
  EXPECT_EQ(at, table.size());

  std::vector<std::string> svg_kinds;
  // The vector graphics entries start at 17, after 3 + 1 + 2 + 11 others, and substr(5) drops the
  // "VKSvg" prefix, so "VKSvgCircle" gives "Circle".
  for (std::size_t i = 17; i < 46; ++i) svg_kinds.push_back(table.entries()[i].name.substr(5));
  EXPECT_THAT(svg_kinds,
              ElementsAre("Circle", "ClipPath", "Defs", "Ellipse", "FeBlend", "FeColorMatrix",
                          "FeComposite", "FeFlood", "FeGaussianBlur", "FeMerge", "FeOffset",
                          "Filter", "ForeignObject", "Group", "Image", "Line", "LinearGradient",
                          "Marker", "Mask", "Path", "Pattern", "RadialGradient", "Rect", "Root",
                          "Symbol", "TSpan", "Text", "TextPath", "Use"));
}

TEST(ApplicationComponentTableTest, SevenComponentsHaveADistinctViewClass) {
  const ComponentTable& table = DependencyProvider().ApplicationComponents();
  std::set<std::string> distinct;
  std::set<std::string> classes;
  for (const Component& c : table.entries()) {
    ASSERT_NE(c.view_class, nullptr) << c.name;
    classes.insert(c.view_class->name());
    // Collects the components whose class name differs from their own; the others must match it
    // exactly, so a changed pairing shows up in this set.
    if (c.view_class->name() != c.name) distinct.insert(c.name);
  }
  EXPECT_EQ(distinct, (std::set<std::string>{"VKPager", "VKSafeAreaProvider", "VKSafeArea",
                                             "VKScreenContainer", "VKScreen",
                                             "VKScreenNavigationContainer", "VKScreenStack"}));
  EXPECT_EQ(classes.size(), 46u) << "no two components share a view class";
}

TEST(ApplicationComponentTableTest, ResolvesEachComponentToAnInstantiableViewClass) {
  const ComponentTable& table = DependencyProvider().ApplicationComponents();
  for (const Component& c : table.entries()) {
    // Compares the two ways into the table: the lookup by name must lead to the same class as the
    // entry itself.
    EXPECT_EQ(table.ViewClassFor(c.name), c.view_class);
    std::shared_ptr<runtime::Object> view = c.view_class->CreateInstance();
    // The factory returns the base Object type, so the cast is what proves that a view was made.
    auto* as_view = dynamic_cast<views::View*>(view.get());
    ASSERT_NE(as_view, nullptr) << c.name;
    // All these views share one C++ type; the name shows that the instance is linked to the class
    // it was created from.
    EXPECT_EQ(as_view->ClassName(), c.view_class->name());
  }
  EXPECT_EQ(table.ViewClassFor("View"), nullptr) << "the framework's own components are not listed";
  EXPECT_EQ(table.ViewClassFor("VKScreenNativeView"), nullptr) << "class names are not keys";
  EXPECT_EQ(table.ViewClassFor(""), nullptr);
}

class BuildComponentTableTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, not before each test, because the registry outlives a single
  // test and a second registration would meet names already taken.
  static void SetUpTestSuite() {
    for (const char* name : {"ComponentTest.Zeta", "ComponentTest.Alpha", "ComponentTest.Mid"}) {
      ASSERT_TRUE(runtime::RegisterClass(name, [] { return std::make_shared<views::View>(); }).ok());
    }
  }
};

TEST_F(BuildComponentTableTest, KeepsTheOrderOfItsSpecs) {
  // The names are deliberately not in alphabetical order: a table listed in the order of its map
  // would give Alpha, Mid, Zeta and fail.
  const ComponentSpec specs[] = {{"Zeta", "ComponentTest.Zeta"},
                                 {"Alpha", "ComponentTest.Alpha"},
                                 {"Mid", "ComponentTest.Mid"}};
  auto table = BuildComponentTable(specs);
  ASSERT_TRUE(table.ok()) << table.error().description;
  EXPECT_THAT(Names(table.value()), ElementsAre("Zeta", "Alpha", "Mid"));
  EXPECT_EQ(table.value().ViewClassFor("Alpha"), runtime::LookUpClass("ComponentTest.Alpha"));

  // No specs is a valid input and gives an empty table, not an error.
  auto empty = BuildComponentTable({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST_F(BuildComponentTableTest, RejectsUnknownClassesAndRepeatedComponents) {
  struct Case {
    const char* label;
    std::vector<ComponentSpec> specs;
    long code;
    std::vector<std::string> named;
  };
  // The unknown class is tried in both positions, so the build must fail whether or not a valid
  // entry was added before it. The repeated component uses two different registered classes, which
  // shows that the component name alone decides what counts as a repeat.
  const std::vector<Case> cases = {
      {"unknown class last",
       {{"Zeta", "ComponentTest.Zeta"}, {"Ghost", "ComponentTest.Ghost"}},
       kUnknownViewClass,
       {"ComponentTest.Ghost", "Ghost"}},
      {"unknown class first",
       {{"Ghost", "ComponentTest.Ghost"}, {"Zeta", "ComponentTest.Zeta"}},
       kUnknownViewClass,
       {"ComponentTest.Ghost", "Ghost"}},
      {"same component twice",
       {{"Zeta", "ComponentTest.Zeta"}, {"Zeta", "ComponentTest.Alpha"}},
       kDuplicateComponent,
       {"Zeta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto table = BuildComponentTable(c.specs);
    // Must stop the test on failure, since the lines below read the error, which a successful
    // result does not have.
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().domain, kRegistryErrorDomain);
    EXPECT_EQ(table.error().code, c.code);
    for (const std::string& name : c.named) {
      EXPECT_THAT(table.error().description, HasSubstr(name));
    }
  }
}

TEST(ComponentTableDeathTest, UnknownViewClassIsAFatalErrorWhenTheTableIsBuilt) {
  TableSources sources;
  sources.components = {{"Ghost", "ComponentTest.NoSuchClass"}};
  // Constructing the tables builds none of them, so the bad spec does no harm yet.
  RegistryTables tables(std::move(sources));
  // The other tables are unaffected; the defect shows at the first request
  // for the component table, naming the class.
  EXPECT_TRUE(tables.ModuleProviderTable().empty());
  // The statement runs in a child process, so its abort does not end the test run; the pattern is
  // matched against what the child writes to stderr.
  EXPECT_DEATH(tables.Components(), "ComponentTest.NoSuchClass");
}

}  // namespace
}  // namespace vk::registry
