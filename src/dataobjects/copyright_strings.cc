#include "dataobjects/copyright_strings.h"

#include "database/memory_file.h"
#include "dataobjects/section_steps.h"

namespace vela {

namespace {

struct Phrase {
  uint32_t identifier;
  const char16_t* text;
};

constexpr Phrase kPhrases[] = {
    {1, u"\u00A9"}, {2, u"&copy;"}, {3, u"(c)"}, {4, u"\u00AE"}, {5, u"copyright"},
};


}  // namespace

bool CopyrightStr::Fill() {
  // The identifiers end up in the stored search array, so renumbering a phrase changes the
  // section's bytes.
  for (const Phrase& phrase : kPhrases) search_.AddWords(phrase.text, phrase.identifier);
  return search_.Build(nullptr);
}

bool CopyrightStr::Write(MemoryFile* file) const {
  constexpr const char16_t* kName = u"CopyrightStr::Write";
  if (!file->StartWriteBlock()) return FailedStep(kName);
  if (!file->PutByte(kVersion)) return FailedStep(kName);
  if (!search_.Write(file)) return FailedStep(kName);
  if (!file->EndWriteBlock()) return FailedStep(kName);
  return true;
}

bool CopyrightStr::Read(MemoryFile* file) {
  constexpr const char16_t* kName = u"CopyrightStr::Read";
  if (!file->StartReadBlock()) return FailedStep(kName);
  uint8_t version = 0;
  if (!file->GetByte(&version)) return FailedStep(kName);
  if (version != kVersion) return false;
  if (!search_.Read(file)) return FailedStep(kName);
  file->EndReadBlock();
  return true;
}

}  // namespace vela
