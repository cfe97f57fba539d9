// The exit statuses veskora-host ends with: each documented status comes
// from a real case run end to end, no case ends with a status the table does
// not hold, and the README lists exactly the table.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>

#include <map>
#include <set>
#include <string>

#include "device/testing/cli_test_util.h"
#include "device/cli/command_line.h"
#include "platform/foundation/device_lock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/file_system.h"

namespace {

using vk::device::testing::Outcome;

class ExitStatus : public vk::device::testing::HostTest {
 protected:
  // A package with the sample's plists (less those in `without`) and
  // `bundle` as main.jsbundle.
  std::string Package(const std::string& name, const std::string& bundle,
                      const std::string& without = "") {
    vk::FileSystem& fs = vk::RealFileSystem();
    const std::string pkg = dir + "/" + name;
    EXPECT_TRUE(fs.CreateDirectories(pkg).ok());
    for (const std::string f : {"Info.plist", "GoogleService-Info.plist"}) {
      // Leaving out GoogleService-Info.plist gives a package of Info.plist and main.jsbundle,
      // which launch refuses with status 2.
      if (f == without) continue;
      auto bytes = fs.ReadFile(std::string(VK_SAMPLE_PACKAGE) + "/" + f);
      EXPECT_TRUE(fs.WriteFileAtomically(pkg + "/" + f, bytes.value()).ok());
    }
    EXPECT_TRUE(fs.WriteFileAtomically(pkg + "/main.jsbundle", bundle).ok());
    return pkg;
  }

  // A real-time launch of a bundle that stays alive, ended by `sig` once it
  // has started.
  int Signalled(int sig) {
    // The repeating interval keeps the application running, so the signal is what ends it and the
    // status is the signal's doing.
    const std::string pkg = Package("Alive.app",
                                    "host.registerApplication('VeskoraApp', () => {\n"
                                    "  console.log('ready'); setInterval(() => {}, 1000); });\n");
    vk::device::testing::HostProcess host(
        {"-q", "launch", "--package", pkg, "--device", device}, dir + "/signal.err");
    // Signalling before "ready" could hit the host while it is still starting, and the status
    // would then say nothing about a running application.
    EXPECT_TRUE(host.WaitFor("ready\n"));
    host.Signal(sig);
    // The statuses expected of this are 128 plus the signal number: SIGINT is 2 and gives 130,
    // SIGTERM is 15 and gives 143.
    return host.Wait();
  }
};

// Compares the cases with the table in both directions. If the table gained a status 4 with no
// case for it, the last loop would fail; if a case ended with 4 while the table lacked it, the
// check inside the first loop would.
TEST_F(ExitStatus, EveryDocumentedStatusComesFromARealCaseAndNoCaseFromAnother) {
  const std::string ok = "host.registerApplication('VeskoraApp', () => console.log('hi'));";
  struct Case {
    const char* what;
    // Held as a function so that packages are written and hosts started inside the loop, one case
    // at a time and under that case's trace. The cases share one device, so their order matters.
    std::function<int()> run;
    int expected;
  };
  const Case cases[] = {
      {"a launch that ends by itself",
       [&] { return Host("-q launch --virtual-time --package " + Package("Ok.app", ok)).status; }, 0},
      {"a reading device command", [&] { return Host("device privacy show").status; }, 0},
      {"a device command that fails",
       [&] { return Host("device contacts import " + dir + "/missing.json").status; }, 1},
      {"a script that throws",
       [&] {
         return Host("-q launch --virtual-time --package " +
                     Package("Throws.app", "host.registerApplication('VeskoraApp', () => null.x);"))
             .status;
       },
       1},
      {"a misspelled option", [&] { return Host("launch --virtal-time").status; }, 2},
      {"a package without GoogleService-Info.plist",
       [&] {
         return Host("-q launch --virtual-time --package " +
                     Package("NoServices.app", ok, "GoogleService-Info.plist"))
             .status;
       },
       2},
      {"a device another process holds",
       [&] {
         // The test process holds the lock itself, and the host, being another process, is
         // refused. `lock` has to live until Host has returned; it goes with the lambda, and the
         // SIGINT case after it can launch on the same device.
         auto lock = vk::DeviceLock::Acquire(vk::RealFileSystem(), device, "exit status test");
         EXPECT_TRUE(lock.ok());
         return Host("device prompt-answer grant").status;
       },
       3},
      {"SIGINT", [&] { return Signalled(SIGINT); }, 130},
      {"SIGTERM", [&] { return Signalled(SIGTERM); }, 143},
      {"host.exit(7)",
       [&] {
         return Host("-q launch --virtual-time --package " +
                     Package("Exit7.app", "host.registerApplication('VeskoraApp', () => host.exit(7));"))
             .status;
       },
       7},
  };
  // Read from the program's own table instead of being repeated here, so a status added there
  // demands a case at once.
  std::set<int> documented;
  for (const auto& s : vk::device::ExitStatuses()) documented.insert(s.status);
  std::set<int> produced;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int status = c.run();
    EXPECT_EQ(status, c.expected) << vk::device::testing::ReadWhole(dir + "/err");
    // The script picks 7 itself, so the table need not hold it.
    if (std::string(c.what) != "host.exit(7)") {
      EXPECT_EQ(documented.count(status), 1u) << "status " << status << " is not documented";
    }
    // Records the status really seen, not the expected one, so a case that ends wrongly cannot
    // count as proof of its documented status.
    produced.insert(status);
  }
  for (int status : documented) {
    EXPECT_EQ(produced.count(status), 1u) << "no case ends with the documented status " << status;
  }
}

TEST_F(ExitStatus, TheMissingConfigurationFileIsNamedAndNothingRuns) {
  const std::string pkg =
      Package("NoServices.app", "host.registerApplication('VeskoraApp', () => console.log('ran'));",
              "GoogleService-Info.plist");
  Outcome r = Host("launch --virtual-time --package " + pkg);
  EXPECT_EQ(r.status, 2);
  // The bundle would print "ran", so empty output shows that the script never started.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("veskora-host: the application cannot start: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("GoogleService-Info.plist"), std::string::npos) << r.err;
}

// Without --virtual-time a launch runs until host.exit or a signal; one that
// falls idle with no user action left to come says so, once, and how to end
// it.
TEST_F(ExitStatus, ARealTimeLaunchThatFallsIdleSaysOnceHowItEnds) {
  // The single timer fires after 100 ms and does not repeat, so once "ready" is printed nothing is
  // pending and the application falls idle.
  const std::string pkg = Package(
      "Idle.app", "host.registerApplication('VeskoraApp', () => {\n"
                  "  setTimeout(() => console.log('ready'), 100); });\n");
  const std::string err = dir + "/idle.err";
  vk::device::testing::HostProcess host({"launch", "--package", pkg, "--device", device}, err);
  ASSERT_TRUE(host.WaitFor("ready\n"));
  const std::string notice = "host warning: the application is idle and no user action is left to come";
  // A steady clock keeps the 60 second limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  // The notice goes to the error file and may come some time after "ready", so the file is read
  // again until it appears. Each pass reads before it looks at the clock, which leaves the latest
  // content in `text` when the loop ends.
  while ((text = vk::device::testing::ReadWhole(err)).find(notice) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    // poll ignores a negative descriptor, so this is a plain 50 ms pause, or at most about 1200
    // reads before the deadline.
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 50);
  }
  // The loop also ends on the deadline, so this tells the two endings apart. The search for a
  // second notice below relies on a first one having been found.
  ASSERT_NE(text.find(notice), std::string::npos) << text;
  // The notice must give this host's own process id. A plain kill sends SIGTERM, the signal the
  // test sends next.
  EXPECT_NE(text.find("run \"kill " + std::to_string(host.pid()) + "\", to end it"), std::string::npos)
      << text;
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 143);
  // Read again after the host has ended, so a repeat written as late as its shutdown is caught
  // too.
  text = vk::device::testing::ReadWhole(err);
  // The search starts one character past the first notice: if that is at 40, it begins at 41 and
  // can only find another one.
  EXPECT_EQ(text.find(notice, text.find(notice) + 1), std::string::npos) << "said more than once";
}

// The rendered table must occur in the README character for character, so a change of wording,
// order or spacing on either side fails. The text around it is free.
TEST(ExitStatusDocument, TheReadmeListsExactlyTheTable) {
  auto readme = vk::RealFileSystem().ReadFile(std::string(VK_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.ok());
  EXPECT_NE(readme.value().find(vk::device::ExitStatusMarkdown()), std::string::npos)
      << "README.md's exit statuses differ from ExitStatuses(); the section should read:\n"
      << vk::device::ExitStatusMarkdown();
}

}  // namespace
