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
#include <sstream>
#include <string>
#include <vector>

#include "device/cli_test_util.h"
#include "device/pictures/scene_recorder.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/imageio/image_source.h"
#include "platform/imageio/test_images.h"

namespace {

using vk::device::testing::Outcome;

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
  EXPECT_EQ(screen["fields"]["hasImage"], true);
  const auto prompt = std::find_if(lines.begin(), lines.end(),
                                   [](const auto& l) { return l["change"]["kind"] == "promptShown"; });
  ASSERT_NE(prompt, lines.end());
  EXPECT_EQ((*prompt)["scene"]["prompt"]["buttons"].size(), 3u);

  // The pictures: numbered from 001 without a gap, named after their
  // change, each the screen's size in pixels.
  std::vector<std::string> names = Pictures(shots);
  ASSERT_GE(names.size(), 6u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%03zu-", i + 1);
    EXPECT_TRUE(names[i].starts_with(prefix)) << names[i];
    auto bytes = vk::RealFileSystem().ReadFile(shots + "/" + names[i]);
    auto info = vk::imageio::DecodeImage(bytes.value());
    ASSERT_TRUE(info.ok()) << names[i];
    EXPECT_EQ(info.value().width, 780);
    EXPECT_EQ(info.value().height, 1688);
  }
  EXPECT_TRUE(names[0].ends_with("-window.png")) << names[0];
  const auto saved = std::find_if(names.begin(), names.end(), [](const std::string& n) {
    return std::regex_match(n, std::regex("[0-9]{3}-alert-Saved\\.png"));
  });
  ASSERT_NE(saved, names.end());

  // The page shows them in order, with times and the log lines between.
  const std::string page = vk::device::testing::ReadWhole(shots + "/index.html");
  std::size_t at = 0;
  for (const std::string& n : names) {
    at = page.find("<img src=\"" + n + "\"", at);
    ASSERT_NE(at, std::string::npos) << n << " missing or out of order";
  }
  EXPECT_NE(page.find("scene info: alert &quot;Saved!&quot;"), std::string::npos);
  EXPECT_NE(page.find("Preloading CNContactViewController"), std::string::npos);
  EXPECT_NE(page.find("<time>3.000 s</time>"), std::string::npos);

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

TEST_F(PicturesCli, RefusesWhereItCannotRecordAndKeepsThePersonsFiles) {
  Write("file", "mine");
  ASSERT_TRUE(vk::RealFileSystem().CreateDirectories(dir + "/theirs").ok());
  ASSERT_TRUE(vk::RealFileSystem().CreateDirectories(dir + "/earlier").ok());
  Write("theirs/notes.txt", "mine");
  Write("earlier/007-alert-Saved.png", "old picture");
  Write("earlier/index.html", "old page");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"--screenshots " + dir + "/file", dir + "/file is not a directory"},
      {"--screenshots " + dir + "/theirs", "holds notes.txt, which is not a picture of an earlier run"},
      {"--scene-json " + dir + "/fifo", "a FIFO with no reader"},
      {"--scene-json " + dir + "/missing/scene.jsonl", "No such file or directory"},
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

TEST(PictureFileName, NamesThePictureAfterItsChange) {
  using Kind = vk::uikit::SceneChange::Kind;
  struct Case {
    int number;
    Kind kind;
    std::string description;
    std::string name;
  };
  const std::vector<Case> cases = {
      {3, Kind::kAlertShown, "alert \"Saved!\" \"Number added to contact\"", "003-alert-Saved.png"},
      {12, Kind::kAlertDismissed, "alert \"Saved!\" dismissed", "012-alert-dismissed-Saved.png"},
      {1, Kind::kWindowShown, "window {0, 0, 390, 844} made key and visible", "001-window.png"},
      {1000, Kind::kPresented, "presented X \"Ada  O'Brien / ../..\"", "1000-presented-Ada-O-Brien.png"},
      {4, Kind::kPromptShown, "permission prompt contacts \"\xc3\xa9\xc3\xa9\"", "004-prompt.png"},
      {5, Kind::kContentChanged, "unclosed \"quote", "005-changed.png"},
      {6, Kind::kDismissed, "\"" + std::string(300, 'a') + "\"", "006-dismissed-" + std::string(40, 'a') + ".png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vk::device::PictureFileName(c.number, {c.kind, c.description}), c.name);
  }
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
