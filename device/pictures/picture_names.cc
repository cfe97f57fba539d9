/*
 * Builds the file name of a picture and recognises names of that shape. FileName joins the padded
 * number, the word from KindWord and the subject reduced by Latin, while IsOurFileName matches the
 * same pattern, so a change to one side must be carried to the other. The transliterator is made
 * once per namer and reused for each name.
 */
#include "device/pictures/picture_names.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <regex>

namespace vk::device {

using uikit::SceneChange;

const char* KindWord(SceneChange::Kind kind) {
  switch (kind) {
    case SceneChange::Kind::kWindowShown: return "window";
    case SceneChange::Kind::kPresented: return "presented";
    case SceneChange::Kind::kDismissed: return "dismissed";
    case SceneChange::Kind::kAlertShown: return "alert";
    case SceneChange::Kind::kAlertDismissed: return "alert-dismissed";
    case SceneChange::Kind::kIndicatorAdded: return "indicator";
    case SceneChange::Kind::kIndicatorRemoved: return "indicator-removed";
    case SceneChange::Kind::kContentChanged: return "changed";
    case SceneChange::Kind::kPromptShown: return "prompt";
    case SceneChange::Kind::kPromptAnswered: return "prompt-answered";
  }
  // Reached only by a value outside the listed kinds; with no default label, a compiler can warn
  // about a new kind that lacks a case.
  return "change";
}

bool IsOurFileName(const std::string& name) {
  static const std::regex kOurs(
      "\\.?(index\\.html|[0-9]{3,}-[A-Za-z0-9-]*\\.png)(\\.tmp-[A-Za-z0-9]{6})?");
  std::smatch m;
  if (!std::regex_match(name, m, kOurs)) return false;
  // Dot and suffix go together: ".index.html.tmp-a1B2c3" passes, ".index.html" and
  // "index.html.tmp-a1B2c3" do not.
  return (name[0] == '.') == m[2].matched;  // a temporary name is hidden, and only it
}

PictureNamer::PictureNamer() {
  UErrorCode status = U_ZERO_ERROR;
  transliterator_.reset(
      icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
  if (U_FAILURE(status)) transliterator_.reset();
}

PictureNamer::~PictureNamer() = default;

std::string PictureNamer::Latin(const std::string& text) {
  constexpr std::size_t kMaxBytes = 40;
  std::string ascii = text;
  // Without a transliterator the bytes stay as they are, and the loop below turns the non-ASCII
  // ones into separators.
  if (transliterator_) {
    // Only the start of a long text can end up in the name.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text.substr(0, 4 * kMaxBytes));
    transliterator_->transliterate(u);
    ascii.clear();
    u.toUTF8String(ascii);
  }
  // "Saved!" becomes "Saved-" and then "Saved": a separator is added only after a letter or digit,
  // and a trailing one is removed last.
  std::string out;
  for (char c : ascii) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
    if (out.size() >= kMaxBytes) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string PictureNamer::FileName(int number, const SceneChange& change) {
  char digits[16];
  // 7 gives "007" and 1234 stays "1234"; IsOurFileName accepts three digits or more.
  std::snprintf(digits, sizeof digits, "%03d", number);
  std::string name = std::string(digits) + "-" + KindWord(change.kind);
  std::string subject = Latin(change.subject);
  if (subject.empty()) subject = Latin(change.subject_id);
  if (!subject.empty()) name += "-" + subject;
  return name + ".png";
}

}  // namespace vk::device
