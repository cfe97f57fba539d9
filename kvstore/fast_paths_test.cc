// The store's fast paths must give exactly what the foundation's general
// functions give: the manifest parser what ParseJson gives (value or error
// message), the text reader what ReadTextFile gives, the UTF-16 length what
// Utf16Length gives.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kvstore/manifest.h"
#include "kvstore/text_read.h"
#include "platform/foundation/test_read_counting_fs.h"
#include "platform/foundation/test_temp_dir.h"
#include "platform/foundation/text.h"

namespace vk::kvstore {
namespace {

TEST(ManifestParseTest, AgreesWithParseJson) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::string cases[] = {
      R"({"a":"x","b":null,"c\/d":"e\/f"})",
      R"({"b":"2","a":"1","c":"3"})",            // out of order
      R"({"a":"1","a":"2"})",                     // the last of two equal names wins
      R"({"n":-3,"u":3,"big":18446744073709551615,"f":1.5,"z":-0,"t":true,"o":{"x":[1,{}]}})",
      R"({"huge":123456789012345678901234567890})",  // beyond 64 bits: nlohmann gives a double
      R"({"pair":"\ud83d\ude00","bmp":"\u00e9\u0001"})",
      "\xEF\xBB\xBF{\"bom\":\"1\"}",
      " \n{\"spaced\" : \"1\" }\n",
      "[1,2]", "\"text\"", "{\"deep\":" + deep + "}",
      // Errors: the message comes from ParseJson.
      "", "{", "{\"a\":\"1\"", "{\"a\":1} x", "{\"a\":\"\\udc00\"}", "{\"a\":\"\\ud800\"}",
      "{\"a\":\"x\ty\"}", "{\"a\":tru}", "{\"a\":01}", "{\"a\":1e400}", "not json",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    auto general = ParseJson(text);
    // The store's parse into members: the same members, the same text when
    // written back, the same error.
    ParsedManifest members = ParseManifestText(text);
    if (general.ok()) {
      if (general.value().is_object()) {
        ASSERT_EQ(members.outcome, ParsedManifest::Outcome::kObject);
        EXPECT_EQ(members.manifest.ToDynamic(), general.value());
        std::string written;
        members.manifest.AppendJson(written);
        EXPECT_EQ(ParseJson(written).value(), general.value()) << written;
      } else {
        EXPECT_EQ(members.outcome, ParsedManifest::Outcome::kNotObject);
        EXPECT_EQ(members.problem, general.value().type_name());
      }
    } else {
      EXPECT_EQ(members.outcome, ParsedManifest::Outcome::kUnparsable);
      EXPECT_EQ(members.problem, general.error().description);
    }
  }
}

// The manifest's text is joined from each member's own text: after any mix of
// changes it must be exactly the members the manifest holds.
TEST(ManifestTest, WrittenTextFollowsEveryChange) {
  Manifest manifest;
  Dynamic expected = Dynamic::object();
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    std::string text;
    manifest.AppendJson(text);
    auto parsed = ParseJson(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed.value(), expected);
    EXPECT_EQ(manifest.ToDynamic(), expected);
    EXPECT_EQ(manifest.size(), expected.size());
  };
  check("empty");
  manifest.SetInline("a/b", "x/y \"q\" \xC3\xA9\n");
  manifest.SetFile("long");
  manifest.Set("other", Dynamic{{"n", 1}});
  expected = {{"a/b", "x/y \"q\" \xC3\xA9\n"}, {"long", nullptr}, {"other", {{"n", 1}}}};
  check("three kinds");
  manifest.SetInline("long", "short now");
  manifest.SetFile("a/b");
  expected["long"] = "short now";
  expected["a/b"] = nullptr;
  check("kinds swapped");
  EXPECT_TRUE(manifest.Erase("other"));
  EXPECT_FALSE(manifest.Erase("never"));
  expected.erase("other");
  check("erased");
  ASSERT_NE(manifest.Find("long"), nullptr);
  EXPECT_EQ(manifest.Find("long")->value, "short now");
  EXPECT_EQ(manifest.Find("other"), nullptr);
  manifest.Clear();
  expected = Dynamic::object();
  check("cleared");
}

// Random changes of every kind, with writes in between: the written text
// (members changed in place, moved to the end, erased, loaded and rendered
// late, compacted) must always be exactly the members held.
TEST(ManifestTest, WrittenTextFollowsRandomChanges) {
  std::mt19937 rng(11);
  Manifest manifest;
  Dynamic expected = Dynamic::object();
  // Lookups (through the index built at the first one) agree with the model.
  auto lookup_agrees = [&](const std::string& key, int step) {
    const Manifest::Member* member = manifest.Find(key);
    auto it = expected.find(key);
    ASSERT_EQ(member != nullptr, it != expected.end()) << key << " at " << step;
    if (member == nullptr) return;
    EXPECT_EQ(member->kind, it->is_null() ? Manifest::Kind::kFile : Manifest::Kind::kInline);
    if (it->is_string()) {
      EXPECT_EQ(member->value, it->get<std::string>()) << key << " at " << step;
    }
  };
  for (int step = 0; step < 20000; ++step) {
    if (step % 7000 == 6999) {
      manifest.Clear();
      expected = Dynamic::object();
    }
    const std::string key = "k" + std::to_string(rng() % 300);
    if (step > 100) lookup_agrees(key, step);
    const std::string value(rng() % 3 == 0 ? rng() % 40 : 8, static_cast<char>('a' + rng() % 3));
    switch (rng() % 7) {
      case 0: case 1: case 2:
        manifest.SetInline(key, value + "/");
        expected[key] = value + "/";
        break;
      case 3:
        manifest.SetFile(key);
        expected[key] = nullptr;
        break;
      case 4:
        EXPECT_EQ(manifest.Erase(key), expected.erase(key) == 1);
        break;
      case 5:
        if (rng() % 2) {
          manifest.LoadInline(key, value);
          expected[key] = value;
        } else {
          manifest.LoadFile(key);
          expected[key] = nullptr;
        }
        break;
      case 6: {
        std::string text;
        manifest.AppendJson(text);
        auto parsed = ParseJson(text);
        ASSERT_TRUE(parsed.ok()) << step << ": " << text;
        ASSERT_EQ(parsed.value(), expected) << step;
        ASSERT_EQ(text.size(), WriteJson(expected).size()) << "not compact at " << step;
        break;
      }
    }
    if (step > 100) lookup_agrees(key, step);
  }
  EXPECT_EQ(manifest.ToDynamic(), expected);
}

// Random UTF-8 of mixed widths across the 64-byte blocks of the vector path.
std::string MixedText(std::mt19937& rng, std::size_t pieces) {
  static const char* const kPieces[] = {"a", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                        "\xEF\xBB\xBF", "0123456789abcdef0123456789abcdef"};
  std::string s;
  for (std::size_t i = 0; i < pieces; ++i) s += kPieces[rng() % 7];
  return s;
}

TEST(TextFastPathTest, Utf16LengthAndValidityAgreeWithTheFoundation) {
  std::mt19937 rng(7);
  for (std::size_t pieces : {0, 1, 5, 31, 64, 65, 200, 5000}) {
    for (int round = 0; round < 5; ++round) {
      const std::string s = MixedText(rng, pieces);
      EXPECT_EQ(Utf16LengthOfValidUtf8(s), Utf16Length(s)) << pieces << " pieces";
      EXPECT_TRUE(IsValidUtf8Fast(s));
      std::string broken = s;
      if (!broken.empty()) {
        broken[rng() % broken.size()] = static_cast<char>(0xFF);
        EXPECT_EQ(IsValidUtf8Fast(broken), IsValidUtf8(broken));
      }
    }
  }
  for (const std::string bad : {"\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\x80", "\xE2\x82"}) {
    EXPECT_FALSE(IsValidUtf8Fast(std::string(100, 'a') + bad));
    EXPECT_FALSE(IsValidUtf8(std::string(100, 'a') + bad));
  }
}

TEST(TextFastPathTest, ReadStoreTextFileAgreesWithReadTextFile) {
  TestTempDir dir;
  // Large files are read and checked in parts of 1 MiB: characters and
  // invalid bytes placed across a part boundary.
  constexpr std::size_t kPart = 1024 * 1024;
  auto across = [](std::size_t before, const std::string& middle) {
    return std::string(kPart - before, 'a') + middle + std::string(1000, 'z');
  };
  const std::string cases[] = {
      "plain", "",                    "\xEF\xBB\xBF" "marked",   "caf\xC3\xA9",
      "caf\xE9",                      // Latin-1
      std::string("\xFF\xFE" "a\0b\0", 6),  // UTF-16 with a mark
      std::string("\xFE\xFF\0a\xD8\x00", 6),  // UTF-16 cut inside a surrogate
      "\xEF\xBB\xBF" "bad \xFF",      // marked as UTF-8, but not
      across(1, "\xF0\x9F\x98\x80"), across(2, "\xF0\x9F\x98\x80"),
      across(3, "\xF0\x9F\x98\x80"), across(1, "\xC3\xA9"), across(2, "\xE2\x82\xAC"),
      across(0, "\xE2\x82\xAC"),
      across(1, "\xF0\x9F" "b"),      // cut short across the boundary
      across(0, "\x80\x80"),           // stray continuation bytes after it
      across(3, "\x80\x80\x80\x80\x80"),
      std::string(3 * kPart + 17, 'q') + "\xED\xA0\x80",  // a surrogate in the last part
      // A text is checked from its end while it is ASCII, then from its start.
      "\xC3\xA9" + std::string(300, 'a'), "x\xC3" + std::string(200, 'a'),
      std::string(130, 'b') + "\xF0\x9F\x98\x80" + std::string(127, 'a'),
      std::string(129, 'b') + "\xED\xA0\x80" + std::string(256, 'a'),
  };
  ReadCountingFileSystem wrapped(RealFileSystem());  // reads through ReadFile only
  for (FileSystem* fs : {&RealFileSystem(), static_cast<FileSystem*>(&wrapped)}) {
    int n = 0;
    for (const std::string& bytes : cases) {
      SCOPED_TRACE(n);
      const std::string path = dir.Path("f" + std::to_string(n++));
      ASSERT_TRUE(fs->WriteFileAtomically(path, bytes).ok());
      auto fast = ReadStoreTextFile(*fs, path);
      auto general = ReadTextFile(*fs, path);
      ASSERT_EQ(fast.ok(), general.ok());
      if (!fast.ok()) {
        EXPECT_EQ(fast.error().description, general.error().description);
        continue;
      }
      EXPECT_EQ(fast.value().text, general.value().text);
      EXPECT_EQ(fast.value().encoding, general.value().encoding);
      const bool valid = general.value().encoding == kUTF8StringEncoding &&
                         IsValidUtf8(general.value().text);
      EXPECT_EQ(fast.value().valid_utf8, valid);
      if (valid) {
        EXPECT_EQ(fast.value().utf16_length, Utf16Length(general.value().text));
      }
    }
    EXPECT_FALSE(ReadStoreTextFile(*fs, dir.Path("missing")).ok());
  }
  EXPECT_GT(wrapped.reads(), 0) << "the wrapper's ReadFile must see the store's reads";
}

}  // namespace
}  // namespace vk::kvstore
