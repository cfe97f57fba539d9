// End to end: an application bundled as a bundler would bundle it, using the
// web platform's globals, runs under virtual time with the output it expects,
// and an error thrown in one of its original sources is reported at that
// source's line through the bundle's source map.
#include <gtest/gtest.h>

#include <string>

#include "device/testing/cli_test_util.h"
#include "platform/foundation/file_system.h"

namespace {

class WebAppCli : public vk::device::testing::HostTest {
 protected:
  // The bundle and its map (testdata/web_app, see its README) in a package
  // with the sample's plists.
  std::string Package() {
    const std::string pkg = dir + "/WebApp.app";
    vk::FileSystem& fs = vk::RealFileSystem();
    EXPECT_TRUE(fs.CreateDirectories(pkg).ok());
    const std::string sample = VK_SAMPLE_PACKAGE;
    const std::string web_app = std::string(VK_SOURCE_DIR) + "/device/cli/testdata/web_app/WebApp.app";
    for (const std::string& from : {sample + "/Info.plist", sample + "/GoogleService-Info.plist",
                                    web_app + "/main.jsbundle", web_app + "/main.jsbundle.map"}) {
      auto bytes = fs.ReadFile(from);
      EXPECT_TRUE(bytes.ok()) << from;
      EXPECT_TRUE(fs.WriteFileAtomically(pkg + from.substr(from.rfind('/')), bytes.value()).ok());
    }
    return pkg;
  }
};

TEST_F(WebAppCli, ABundleUsingTheWebGlobalsRunsAndItsErrorsPointAtTheOriginalSources) {
  const std::string pkg = Package();
  auto r = Host("launch --virtual-time --package " + pkg);
  EXPECT_EQ(r.out,
            "url https://api.example.com/v1/items?id=7&tag=a%20b a b\n"
            "base64 aG9zdA== host\n"
            "utf8 7 true\n"
            "uuid true\n"
            "clone true true 0\n"
            "self true\n"
            "launch: 1\n"
            "┌─────────┬──────┬───┐\n"
            "│ (index) │ name │ n │\n"
            "├─────────┼──────┼───┤\n"
            "│ 0       │ \"a\"  │ 1 │\n"
            "└─────────┴──────┴───┘\n"
            "microtask\n"
            "immediate now\n"
            "frame 16.667\n"
            "timeout 1000 x 5\n"
            "aborted done\n"
            "timed out 2500 TimeoutError\n")
      << r.err;
  // The uncaught error ends the run with status 1, reported in the original
  // file: src/fail.js, line 3 (the bundle's line 14).
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Uncaught exception in timer: Error: exploded: the end\n"
                       "    at explode (../src/fail.js:3:"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("main.jsbundle:14"), std::string::npos) << r.err;
}

}  // namespace
