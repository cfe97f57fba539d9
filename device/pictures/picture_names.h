// The names of the files a recording writes into its pictures' directory.
#pragma once

#include <unicode/translit.h>

#include <memory>
#include <string>

#include "platform/uikit/scene.h"

namespace vk::device {

// The word naming a change's kind in a picture's file name ("alert").
const char* KindWord(uikit::SceneChange::Kind kind);

// Whether `name` is one a recording writes into its pictures' directory
// (index.html, NNN-....png), or the temporary file of one that an
// interrupted run left.
bool IsOurFileName(const std::string& name);

// Names pictures: the number with at least three digits, the kind, and the
// change's subject in Latin letters and digits ("003-alert-Saved.png",
// "004-presented-wang-xiu-ying.png"): a name in another script is
// transliterated, and a subject with no Latin form is named by its
// identifier. Not thread-safe: one namer per thread.
class PictureNamer {
 public:
  PictureNamer();
  ~PictureNamer();
  PictureNamer(const PictureNamer&) = delete;
  PictureNamer& operator=(const PictureNamer&) = delete;

  std::string FileName(int number, const uikit::SceneChange& change);

 private:
  // `text` in ASCII letters and digits, other runs as one '-', at most 40.
  std::string Latin(const std::string& text);
  std::unique_ptr<icu::Transliterator> transliterator_;  // null when ICU has none
};

}  // namespace vk::device
