// End-to-end tests of what a launch records of the scene: the real
// veskora-host runs a package whose script asks for the contacts and opens
// the edit screen for a contact with two numbers and a picture; the user
// allows access and taps Done.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device/testing/cli_test_util.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/imageio/image_source.h"
#include "platform/imageio/test_images.h"

namespace {

using vk::device::testing::Outcome;

// A step of the page: its number, kind and the picture it shows.
struct Step {
  std::string number, kind, file;
};

std::vector<Step> Steps(const std::string& page) {
  std::vector<Step> out;
  const std::regex step("id=\"p([0-9]+)\" data-kind=\"([a-z-]+)\">\\s*<figure><a href=\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), step); it != std::sregex_iterator(); ++it) {
    out.push_back({(*it)[1].str(), (*it)[2].str(), (*it)[3].str()});
  }
  return out;
}

// The page's word for a scene log's kind ("alertShown" is "alert").
std::string KindOf(const std::string& kind) {
  static const std::map<std::string, std::string> kWords = {
      {"windowShown", "window"},       {"presented", "presented"},
      {"dismissed", "dismissed"},      {"alertShown", "alert"},
      {"alertDismissed", "alert-dismissed"}, {"indicatorAdded", "indicator"},
      {"indicatorRemoved", "indicator-removed"}, {"contentChanged", "changed"},
      {"promptShown", "prompt"},       {"promptAnswered", "prompt-answered"}};
  auto it = kWords.find(kind);
  return it == kWords.end() ? kind : it->second;
}

// How many channel values of two PNG pictures of one size differ by more
// than 2 (-1 when they are not two pictures of one size).
long DifferingChannels(const std::string& a, const std::string& b) {
  auto decode = [](const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
  };
  GdkPixbuf* x = decode(a);
  GdkPixbuf* y = decode(b);
  long differing = -1;
  if (x && y && gdk_pixbuf_get_byte_length(x) == gdk_pixbuf_get_byte_length(y) &&
      gdk_pixbuf_get_width(x) == gdk_pixbuf_get_width(y)) {
    differing = 0;
    const guint8* p = gdk_pixbuf_read_pixels(x);
    const guint8* q = gdk_pixbuf_read_pixels(y);
    for (gsize i = 0; i < gdk_pixbuf_get_byte_length(x); ++i) {
      if (std::abs(p[i] - q[i]) > 2) ++differing;
    }
  }
  if (x) g_object_unref(x);
  if (y) g_object_unref(y);
  return differing;
}

class PicturesCli : public vk::device::testing::HostTest {
 protected:
  void SetUp() override {
    Write("ada.png", vk::imageio::TestImage("png", 64, 64, 0xc0));
    Write("seed.json", R"([
      {"recordID": "ada", "givenName": "Ada", "familyName": "Lovelace",
       "thumbnailPath": ")" + dir + R"(/ada.png",
       "phoneNumbers": [{"label": "mobile", "number": "+44 20 7946 0001"},
                        {"label": "home", "number": "+44 20 7946 0002"}]}])");
    Seed();
    pkg = dir + "/Pictures.app";
    auto& fs = vk::RealFileSystem();
    ASSERT_TRUE(fs.CreateDirectories(pkg).ok());
    for (const char* f : {"Info.plist", "GoogleService-Info.plist"}) {
      auto bytes = fs.ReadFile(std::string(VK_SAMPLE_PACKAGE) + "/" + f);
      ASSERT_TRUE(bytes.ok());
      Write("Pictures.app/" + std::string(f), bytes.value());
    }
    Write("Pictures.app/main.jsbundle", R"JS(
host.registerApplication('VeskoraApp', function () {
  const C = host.modules.Contacts;
  (async function () {
    console.log('permission', await C.requestPermission());
    const r = await C.editExistingContact({ recordID: 'ada', phoneNumbers: [{ number: '+1 555 0123' }] });
    console.log('done', r.phoneNumbers.length);
  })().catch(function (e) { console.log('failed', e.code, e.message); });
});
)JS");
    Write("user", "allow\ntap Done\n");
  }
  // A device holding only Ada.
  void Seed() {
    Outcome r = Host("device contacts import " + dir + "/seed.json");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(vk::RealFileSystem().WriteFileAtomically(dir + "/" + name, text).ok());
  }
  // Each launch meets the permission prompt: the status is reset first.
  Outcome Launch(const std::string& recording) {
    EXPECT_EQ(Host("device privacy reset contacts").status, 0);
    return Host("launch --virtual-time --package " + pkg + " --user " + dir + "/user " + recording);
  }
  std::vector<std::string> Pictures(const std::string& shots) {
    std::vector<std::string> out;
    for (const auto& n : vk::RealFileSystem().ListDirectory(shots)) {
      if (n.ends_with(".png")) out.push_back(n);
    }
    return out;
  }
  std::string pkg;
};

TEST_F(PicturesCli, RecordsEveryChangeAsJsonLinesPicturesAndAPage) {
  const std::string shots = dir + "/shots";
  Outcome r = Launch("--scene-json " + dir + "/scene.jsonl --screenshots " + shots +
                     " --screenshot-at 1.5 " + dir + "/at.png");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "permission authorized\ndone 3\n");

  // The scene log: one line per change, in host time order, each with the
  // whole scene after it.
  std::vector<vk::Dynamic> lines;
  std::istringstream log(vk::device::testing::ReadWhole(dir + "/scene.jsonl"));
  for (std::string line; std::getline(log, line);) {
    auto parsed = vk::ParseJson(line);
    ASSERT_TRUE(parsed.ok()) << line;
    // The person's steps are in the log between the changes; only changes
    // of the scene are pictures.
    if (parsed.value()["change"]["kind"] == "userAction") continue;
    lines.push_back(parsed.value());
  }
  std::vector<std::string> kinds;
  double last = 0;
  for (const auto& l : lines) {
    kinds.push_back(l["change"]["kind"]);
    EXPECT_GE(l["time"].get<double>(), last);
    last = l["time"];
    EXPECT_TRUE(l["scene"]["windows"].is_array());
  }
  for (const char* k : {"windowShown", "promptShown", "promptAnswered", "presented", "alertShown",
                        "alertDismissed", "dismissed"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << k;
  }
  const auto alert = std::find_if(lines.begin(), lines.end(),
                                  [](const auto& l) { return l["change"]["kind"] == "alertShown"; });
  ASSERT_NE(alert, lines.end());
  const vk::Dynamic& shown = (*alert)["scene"]["windows"][0]["controllers"];
  ASSERT_EQ(shown.size(), 3u) << shown.dump();
  EXPECT_EQ(shown[2]["content"]["title"], "Saved!");
  const vk::Dynamic& screen = shown[1]["children"][0]["content"];
  EXPECT_EQ(screen["fields"]["phoneNumbers"].size(), 3u);
  EXPECT_EQ(screen["fields"]["hasThumbnail"], true);
  const auto prompt = std::find_if(lines.begin(), lines.end(),
                                   [](const auto& l) { return l["change"]["kind"] == "promptShown"; });
  ASSERT_NE(prompt, lines.end());
  EXPECT_EQ((*prompt)["scene"]["prompt"]["buttons"].size(), 3u);

  // The page: one step per scene change, numbered from 001 without a gap,
  // in the order of the scene log, each showing a picture the screen's
  // size in pixels; a step whose screen a recent picture showed already
  // refers to that picture.
  const std::string page = vk::device::testing::ReadWhole(shots + "/index.html");
  const std::vector<Step> steps = Steps(page);
  ASSERT_EQ(steps.size(), lines.size());
  std::set<std::string> files;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%03zu", i + 1);
    EXPECT_EQ(steps[i].number, number);
    EXPECT_EQ(KindOf(lines[i]["change"]["kind"]), steps[i].kind) << i;
    files.insert(steps[i].file);
    if (i > 0 && lines[i]["scene"] == lines[i - 1]["scene"]) {
      EXPECT_EQ(steps[i].file, steps[i - 1].file) << "the same screen twice is drawn once";
    }
  }
  std::vector<std::string> names = Pictures(shots);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), files);
  for (const std::string& n : names) {
    auto bytes = vk::RealFileSystem().ReadFile(shots + "/" + n);
    auto info = vk::imageio::DecodeImage(bytes.value());
    ASSERT_TRUE(info.ok()) << n;
    EXPECT_EQ(info.value().width, 780);
    EXPECT_EQ(info.value().height, 1688);
  }
  EXPECT_EQ(steps[0].file, "001-window.png");
  const auto saved = std::find_if(names.begin(), names.end(), [](const std::string& n) {
    return std::regex_match(n, std::regex("[0-9]{3}-alert-Saved\\.png"));
  });
  ASSERT_NE(saved, names.end());
  // The screen is drawn as presented before its alert shows over it.
  const auto presented = std::find_if(steps.begin(), steps.end(),
                                      [](const Step& s) { return s.kind == "presented"; });
  ASSERT_NE(presented, steps.end());
  EXPECT_EQ(presented->file.find("presented-Ada-Lovelace"), 4u) << presented->file;
  EXPECT_NE(vk::device::testing::ReadWhole(shots + "/" + presented->file),
            vk::device::testing::ReadWhole(shots + "/" + *saved));

  // The timeline beside the pictures: the log lines and the script's
  // output, each once, a contact named rather than listed (each scene event
  // is a step with its caption, not a log line with the contact's fields).
  EXPECT_EQ(page.find("scene info:"), std::string::npos);
  EXPECT_EQ(page.find("phoneNumbers"), std::string::npos);
  EXPECT_NE(page.find("Alert \u201cSaved!\u201d"), std::string::npos);
  EXPECT_NE(page.find("Preloading CNContactViewController"), std::string::npos);
  EXPECT_NE(page.find("<time>3.000 s</time>"), std::string::npos);
  EXPECT_NE(page.find("class=\"output\"><time>"), std::string::npos);
  EXPECT_LT(page.find("permission authorized"), page.find("done 3"));
  EXPECT_NE(page.find("\u201cAda Lovelace\u201d presented"), std::string::npos);

  // At 1.5 s the alert was up: the same scene, so the same bytes.
  EXPECT_EQ(vk::device::testing::ReadWhole(dir + "/at.png"),
            vk::device::testing::ReadWhole(shots + "/" + *saved));
}

TEST_F(PicturesCli, TheSameRunGivesTheSameBytes) {
  ASSERT_EQ(Launch("--screenshots " + dir + "/one").status, 0);
  // The same device again: the first run added a number to Ada.
  ASSERT_EQ(Host("device erase").status, 0);
  Seed();
  Outcome r = Launch("--screenshots " + dir + "/two");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> one = Pictures(dir + "/one");
  ASSERT_EQ(one, Pictures(dir + "/two"));
  for (const std::string& n : one) {
    EXPECT_TRUE(vk::device::testing::ReadWhole(dir + "/one/" + n) ==
                vk::device::testing::ReadWhole(dir + "/two/" + n))
        << n << " differs between two runs";
  }
}

// The open screen: presented, covered by its activity indicator, switched
// to editing under it, uncovered: each change its own step, the
// indicator's coming and going each with a picture of its own.
TEST_F(PicturesCli, TheIndicatorsComingAndGoingEachHaveAPicture) {
  Write("Pictures.app/main.jsbundle", R"JS(
host.registerApplication('VeskoraApp', function () {
  host.modules.Contacts.openExistingContact({ recordID: 'ada' })
    .then(function (r) { console.log('left', r); });
});
)JS");
  // The first Cancel leaves editing, the second the screen.
  Write("user", "tap Cancel\ntap Cancel\n");
  ASSERT_EQ(Host("device privacy grant contacts").status, 0);
  const std::string shots = dir + "/shots";
  Outcome r = Host("launch --virtual-time --package " + pkg + " --user " + dir + "/user --screenshots " + shots);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Step> steps = Steps(vk::device::testing::ReadWhole(shots + "/index.html"));
  std::vector<std::string> kinds;
  for (const Step& s : steps) kinds.push_back(s.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"window", "presented", "indicator", "changed",
                                             "indicator-removed", "changed", "dismissed"}));
  ASSERT_EQ(steps.size(), 7u);
  std::set<std::string> files;
  for (const Step& s : steps) files.insert(s.file);
  // The editing switch happens under the indicator: the same picture;
  // leaving editing shows the card as presented; the end shows the window
  // as it was at the start.
  EXPECT_EQ(steps[3].file, steps[2].file);
  EXPECT_EQ(steps[5].file, steps[1].file);
  EXPECT_EQ(steps[6].file, steps[0].file);
  EXPECT_EQ(files.size(), 4u);
}

// The status bar shows the device's clock: the time of day --start-time
// names, moving with the host clock, in the machine's time zone. The
// pictures are those the renderer draws for that time.
TEST_F(PicturesCli, TheStatusBarShowsTheClockFromTheStartTime) {
  const std::string app = vk::device::testing::WriteContactsPackage(
      dir + "/Clock.app", "setTimeout(function () { say('a minute later'); }, 60000);");
  const struct {
    const char* start;
    const char* at;
    const char* reference;
  } cases[] = {{"2024-05-01T09:41:00Z", "0", "status-bar-0941"},
               {"2024-05-01T11:40:50+02:00", "10", "status-bar-0941"},  // 09:41 UTC
               {"2024-05-01T23:57:10Z", "50", "status-bar-2358"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const std::string cmd = "TZ=UTC " + std::string(VK_HOST_BINARY) + " launch --virtual-time --device " +
                            device + " --package " + app + " --start-time " + c.start +
                            " --screenshot-at " + c.at + " " + dir + "/at.png >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string got = vk::device::testing::ReadWhole(dir + "/at.png");
    const std::string want =
        vk::device::testing::ReadWhole(std::string(VK_RENDER_TESTDATA) + "/" + c.reference + ".png");
    EXPECT_EQ(DifferingChannels(got, want), 0) << c.reference;
  }
}

TEST_F(PicturesCli, RefusesWhereItCannotRecordAndKeepsThePersonsFiles) {
  Write("file", "mine");
  ASSERT_TRUE(vk::RealFileSystem().CreateDirectories(dir + "/theirs").ok());
  ASSERT_TRUE(vk::RealFileSystem().CreateDirectories(dir + "/earlier").ok());
  Write("theirs/notes.txt", "mine");
  Write("earlier/007-alert-Saved.png", "old picture");
  Write("earlier/index.html", "old page");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // Links to a file of the person's: a recording never writes through them.
  ASSERT_EQ(::symlink((dir + "/file").c_str(), (dir + "/link.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/file").c_str(), (dir + "/link.png").c_str()), 0);
  struct Case {
    std::string args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"--screenshots " + dir + "/file", dir + "/file is not a directory"},
      {"--screenshots " + dir + "/theirs", "holds notes.txt, which is not a picture of an earlier run"},
      {"--scene-json " + dir + "/fifo", dir + "/fifo is a FIFO; only a regular file is written"},
      {"--scene-json " + dir + "/link.jsonl",
       dir + "/link.jsonl is a symbolic link; only a regular file is written, and a link is not "
             "followed"},
      {"--scene-json /dev/null", "/dev/null is a device"},
      {"--scene-json " + dir + "/missing/scene.jsonl", "no directory " + dir + "/missing to write"},
      {"--screenshot-at 1 " + dir + "/link.png", dir + "/link.png is a symbolic link"},
      {"--screenshot-at 1 " + dir + "/fifo", dir + "/fifo is a FIFO"},
      {"--screenshot-at -1 " + dir + "/at.png", "--screenshot-at takes SECONDS"},
      {"--screenshot-at soon " + dir + "/at.png", "--screenshot-at takes SECONDS"},
      {"--screenshot-at 1 " + dir, "is a directory"},
      {"--screenshot-at 1 " + dir + "/missing/at.png", "no directory " + dir + "/missing/"},
  };
  for (const Case& c : cases) {
    Outcome r = Launch(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
  EXPECT_EQ(vk::device::testing::ReadWhole(dir + "/file"), "mine");
  EXPECT_EQ(vk::device::testing::ReadWhole(dir + "/theirs/notes.txt"), "mine");

  // An earlier run's pictures are replaced by this run's.
  Outcome r = Launch("--screenshots " + dir + "/earlier");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(vk::RealFileSystem().Exists(dir + "/earlier/007-alert-Saved.png"));
  EXPECT_NE(vk::device::testing::ReadWhole(dir + "/earlier/index.html").find("001-window.png"),
            std::string::npos);
}

// Chromium opens the page: every picture loads, in order, and a screenshot
// of the page is its window's size and not blank.
TEST_F(PicturesCli, ThePageOpensInABrowserWithEveryPicture) {
  const char* chromium = "/usr/bin/chromium";
  if (::access(chromium, X_OK) != 0) {
    if (std::getenv("CI")) FAIL() << "CI must have Chromium (.ci/run installs it)";
    GTEST_SKIP() << "Chromium is not installed (apt-get install chromium); the page is not checked";
  }
  const std::string shots = dir + "/shots";
  Outcome r = Launch("--screenshots " + shots);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> names = Pictures(shots);
  ASSERT_FALSE(names.empty());
  // A copy of the page that, once loaded, marks each picture that loaded
  // with its natural width.
  std::string page = vk::device::testing::ReadWhole(shots + "/index.html");
  page.insert(page.rfind("</body>"),
              "<script>window.addEventListener('load', function () {"
              " document.querySelectorAll('img').forEach(function (i) {"
              "  i.setAttribute('data-loaded', i.complete ? String(i.naturalWidth) : 'no'); });"
              " document.body.setAttribute('data-checked', 'yes'); });</script>");
  Write("shots/check.html", page);
  const std::string profile = dir + "/profile";
  const std::string flags =
      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
      " --disable-background-networking --disable-component-update --disable-sync"
      " --user-data-dir=" + profile + " --virtual-time-budget=5000";
  const std::string dom_file = dir + "/dom.html";
  int rc = std::system((std::string(chromium) + flags + " --dump-dom file://" + shots +
                        "/check.html >" + dom_file + " 2>" + dir + "/chromium.err")
                           .c_str());
  ASSERT_EQ(rc, 0) << vk::device::testing::ReadWhole(dir + "/chromium.err");
  const std::string dom = vk::device::testing::ReadWhole(dom_file);
  ASSERT_NE(dom.find("data-checked=\"yes\""), std::string::npos) << dom.substr(0, 2000);
  std::size_t at = 0;
  for (const std::string& n : names) {
    at = dom.find("src=\"" + n + "\"", at);
    ASSERT_NE(at, std::string::npos) << n << " missing or out of order";
    const std::size_t end = dom.find('>', at);
    EXPECT_NE(dom.substr(at, end - at).find("data-loaded=\"780\""), std::string::npos)
        << n << " did not load: " << dom.substr(at, end - at);
  }

  // The script's output on the timeline, in the order it was printed.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex("<li class=\"output\"><time>[0-9.]+ s</time> permission authorized</li>")))
      << dom.substr(0, 4000);
  const std::string rest = m.suffix();
  EXPECT_TRUE(std::regex_search(rest, std::regex("<li class=\"output\"><time>[0-9.]+ s</time> done 3</li>")));

  const std::string shot = dir + "/page.png";
  rc = std::system((std::string(chromium) + flags + " --window-size=800,1200 --screenshot=" +
                    shot + " file://" + shots + "/index.html >/dev/null 2>>" + dir + "/chromium.err")
                       .c_str());
  ASSERT_EQ(rc, 0) << vk::device::testing::ReadWhole(dir + "/chromium.err");
  auto bytes = vk::RealFileSystem().ReadFile(shot);
  ASSERT_TRUE(bytes.ok());
  auto info = vk::imageio::DecodeImage(bytes.value());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().width, 800);
  EXPECT_EQ(info.value().height, 1200);
  // Not blank: a blank page compresses to almost nothing.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.value().data()),
                                      bytes.value().size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  std::map<std::uint32_t, int> colours;
  for (int y = 0; y < 1200; ++y) {
    for (int x = 0; x < 800; ++x) {
      const guchar* p = px + y * stride + x * channels;
      colours[(p[0] << 16) | (p[1] << 8) | p[2]]++;
    }
  }
  g_object_unref(loader);
  EXPECT_GT(colours.size(), 20u) << "the page's screenshot is blank";
}

}  // namespace
