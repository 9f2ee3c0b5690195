/*
 * Judges a module file from its raw bytes, along one path per format. checkPE and checkELF move
 * the bytes into a Parse function, which bounds-checks the headers and section table and keeps the
 * bytes in the image. The machine and the kind of file are tested next, and only then are the
 * exported names read and handed to requireClassObject. The first failing step supplies the
 * message, so the order of the checks decides what is reported.
 */
#include "winlogon/image.h"

#include <algorithm>
#include <filesystem>

#include "core/files.h"
#include "core/format.h"
#include "core/path.h"
#include "core/strings.h"

namespace quilo::winlogon {
namespace {

constexpr Arch kArchitectures[] = {
    {"amd64", 0x8664, 62},
    {"arm64", 0xAA64, 183},
};

// Little-endian fields of a byte string; the caller has checked the bounds.
uint16_t u16(std::string_view d, size_t off) {
  // Each char goes through uint8_t first, because a signed char of 0x80 or more would sign-extend
  // and spoil the OR. Bytes 64 86 give 0x8664.
  return static_cast<uint16_t>(static_cast<uint8_t>(d[off]) | static_cast<uint8_t>(d[off + 1])
                                                                  << 8);
}
uint32_t u32(std::string_view d, size_t off) {
  // The upper half is widened before the shift; as a promoted int, 0x8000 or more shifted by 16
  // would not fit.
  return static_cast<uint32_t>(u16(d, off)) | static_cast<uint32_t>(u16(d, off + 2)) << 16;
}
uint64_t u64(std::string_view d, size_t off) {
  return static_cast<uint64_t>(u32(d, off)) | static_cast<uint64_t>(u32(d, off + 4)) << 32;
}

// The last step of both checks: the export names must hold DllGetClassObject.
core::Result<> requireClassObject(const core::Result<std::vector<std::string>>& names) {
  if (!names) return core::Fail(core::Errorf("таблица экспорта: %w", names.error()));
  for (const std::string& n : *names)
    if (n == "DllGetClassObject") return {};
  return core::Fail("нет DllGetClassObject");
}

// True when [off, off + n) lies inside d (without overflow).
bool within(std::string_view d, uint64_t off, uint64_t n) {
  // The sum off + n is not formed, and the subtraction cannot wrap once off <= size holds. For 100
  // bytes, off 90 with n 20 fails because 20 > 10, while off 100 with n 0 passes.
  return off <= d.size() && n <= d.size() - off;
}

}  // namespace

const Arch* findArch(std::string_view name) {
  for (const Arch& a : kArchitectures)
    if (a.name == name) return &a;
  return nullptr;
}

// QUILO_ARCH is the build's architecture name, set by the build.
const Arch* ownArch() { return findArch(QUILO_ARCH); }

core::Result<std::string> readModuleFile(const std::string& path) {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(core::ToPath(path), ec);
  // When the size cannot be determined the limit is skipped, and ReadFile is left to report the
  // failure.
  if (!ec && size > kMaxModuleFile)
    return core::Fail(core::Errorf("%s: файл больше %d МиБ", path, kMaxModuleFile >> 20));
  return core::ReadFile(path);
}

// --- PE ---

core::Result<peImage> peImage::Parse(std::string data) {
  // This view borrows from data, so the move into img.data_ has to stay the last step, after every
  // read through d.
  std::string_view d = data;
  if (!within(d, 0, 64) || d.substr(0, 2) != "MZ") return core::Fail("нет заголовка MZ");
  uint32_t sig = u32(d, 0x3c);
  if (!within(d, sig, 4) || d.substr(sig, 4) != std::string_view("PE\0\0", 4))
    return core::Fail("нет подписи PE");
  // Offsets are 64-bit from here on, so a signature offset near the 32-bit maximum cannot wrap
  // past the bounds checks.
  uint64_t fh = uint64_t{sig} + 4;
  if (!within(d, fh, 20)) return core::Fail("обрыв заголовка файла");
  peImage img;
  img.machine = u16(d, fh);
  uint16_t nsections = u16(d, fh + 2);
  uint16_t optSize = u16(d, fh + 16);
  img.characteristics = u16(d, fh + 18);
  uint64_t opt = fh + 20;
  if (!within(d, opt, optSize)) return core::Fail("обрыв дополнительного заголовка");
  if (optSize >= 2) {
    uint16_t magic = u16(d, opt);
    if (magic != 0x10b && magic != 0x20b)
      return core::Fail(core::Errorf("неизвестный дополнительный заголовок 0x%x", magic));
    img.pe32Plus = magic == 0x20b;
    // PE32+: NumberOfRvaAndSizes at 108, the directories from 112 on, 8 bytes each.
    if (img.pe32Plus && optSize >= 112) {
      // The claimed count is capped by the room in the header and by 16. An optSize of 128 leaves
      // room for (128 - 112) / 8 = 2 directories, whatever the field says.
      uint64_t count = std::min<uint64_t>({u32(d, opt + 108), (optSize - 112u) / 8u, uint64_t{16}});
      for (uint64_t i = 0; i < count; ++i)
        img.directories.emplace_back(u32(d, opt + 112 + 8 * i), u32(d, opt + 116 + 8 * i));
    }
  }
  if (nsections > kMaxSections)
    return core::Fail(core::Errorf("секций %d, больше %d", nsections, kMaxSections));
  // The section table is located by the declared optSize, not by where the directories end.
  uint64_t table = opt + optSize;
  if (!within(d, table, uint64_t{nsections} * 40)) return core::Fail("обрыв таблицы секций");
  for (uint16_t i = 0; i < nsections; ++i) {
    uint64_t s = table + uint64_t{i} * 40;
    peSection sec;
    sec.name = std::string(d.substr(s, 8));
    // For an all-zero name find_last_not_of returns npos, and npos + 1 is 0, so the whole name is
    // erased.
    sec.name.erase(sec.name.find_last_not_of('\0') + 1);
    sec.virtualSize = u32(d, s + 8);
    sec.virtualAddress = u32(d, s + 12);
    sec.rawSize = u32(d, s + 16);
    sec.rawOffset = u32(d, s + 20);
    img.sections.push_back(std::move(sec));
  }
  img.data_ = std::move(data);
  return img;
}

const peSection* peImage::sectionFor(uint32_t rva, uint32_t size) const {
  // The end is computed in 64 bits so that it cannot wrap. In a section at 0x1000 of virtual size
  // 0x200, rva 0x11F0 fits with size 0x10 but not with 0x11.
  uint64_t end = uint64_t{rva} + size;
  for (const peSection& s : sections)
    if (s.virtualAddress <= rva && uint64_t{s.virtualAddress} + s.virtualSize >= end) return &s;
  return nullptr;
}

// The result is a view into data_, valid only while this image is alive and unmoved.
core::Result<std::string_view> peImage::readRVA(uint32_t rva, uint32_t size) const {
  const peSection* s = sectionFor(rva, size);
  if (!s) return core::Fail(core::Errorf("адрес 0x%x вне секций", rva));
  // The section's data is its raw bytes in the file; what lies beyond them cannot be read.
  uint64_t off = rva - s->virtualAddress;
  // A virtual size may exceed the raw size, so the range is held against the section's declared
  // raw bytes and then against the real end of the file.
  if (uint64_t{off} + size > s->rawSize || !within(data_, uint64_t{s->rawOffset} + off, size))
    return core::Fail(core::Errorf("секция %q: данные 0x%x..0x%x за концом её данных в файле",
                                   s->name, off, off + size));
  return std::string_view(data_).substr(s->rawOffset + off, size);
}

core::Result<std::vector<std::string>> exportNames(const peImage& image) {
  if (!image.pe32Plus || image.directories.empty() || image.directories[0].first == 0)
    return core::Fail("нет");
  auto dir = image.readRVA(image.directories[0].first, 40);
  if (!dir) return core::Fail(dir.error());
  // In the 40-byte export directory, offset 24 holds the number of names and offset 32 the address
  // of the name pointer table. The limit is tested before count * 4 is formed, which keeps that
  // product within 16384.
  uint32_t count = u32(*dir, 24);
  if (count > kMaxExportNames) return core::Fail("слишком много имён");
  auto table = image.readRVA(u32(*dir, 32), count * 4);
  if (!table) return core::Fail(table.error());
  std::vector<std::string> names;
  names.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t at = u32(*table, 4 * i);
    std::string name;
    // Byte by byte: a name may run on into the next section, and ends at the first byte
    // that cannot be read.
    for (uint32_t k = 0; k < 256 && uint64_t{at} + k <= UINT32_MAX; ++k) {
      auto b = image.readRVA(at + k, 1);
      if (!b || (*b)[0] == '\0') break;
      name += (*b)[0];
    }
    // A name whose first byte cannot be read still adds an empty string, so the list stays as long
    // as the table.
    names.emplace_back(core::TrimSpace(name));
  }
  return names;
}

core::Result<> checkPE(std::string data, const Arch* arch) {
  auto img = peImage::Parse(std::move(data));
  if (!img) return core::Fail(core::Errorf("не PE: %w", img.error()));
  if (arch && img->machine != arch->peMachine)
    return core::Fail(
        core::Errorf("модуль собран для 0x%x, машина — %s", img->machine, arch->name));
  if (!(img->characteristics & kImageFileDLL)) return core::Fail("не DLL");
  return requireClassObject(exportNames(*img));
}

// --- ELF ---

namespace {

constexpr uint32_t kSHTDynsym = 11, kSHTDynamic = 6;
constexpr int64_t kDTFlags1 = 0x6ffffffb;
constexpr uint64_t kDF1PIE = 0x08000000;

}  // namespace

core::Result<elfImage> elfImage::Parse(std::string data) {
  std::string_view d = data;
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // would become part of it.
  if (!within(d, 0, 16) || d.substr(0, 4) !=
                               "\x7f"
                               "ELF")
    return core::Fail("нет подписи ELF");
  uint8_t cls = static_cast<uint8_t>(d[4]), order = static_cast<uint8_t>(d[5]);
  if (cls != 1 && cls != 2) return core::Fail(core::Errorf("неизвестный класс %d", cls));
  if (order != 1) return core::Fail("порядок байт не little-endian");
  elfImage img;
  img.is64 = cls == 2;
  if (!within(d, 0, img.is64 ? 64 : 52)) return core::Fail("обрыв заголовка");
  img.type = u16(d, 16);
  img.machine = u16(d, 18);
  if (img.is64) {
    uint64_t shoff = u64(d, 40);
    uint16_t shentsize = u16(d, 58), shnum = u16(d, 60);
    // Fields are read up to byte 64 of an entry, so a shorter entry could lead past the checked
    // table. Longer entries are accepted and stepped over by shentsize.
    if (shnum > 0 && shentsize < 64)
      return core::Fail(core::Errorf("запись таблицы секций %d байт", shentsize));
    if (!within(d, shoff, uint64_t{shnum} * shentsize)) return core::Fail("обрыв таблицы секций");
    for (uint16_t i = 0; i < shnum; ++i) {
      uint64_t s = shoff + uint64_t{i} * shentsize;
      img.sections_.push_back(
          section{u32(d, s + 4), u32(d, s + 40), u64(d, s + 24), u64(d, s + 32), u64(d, s + 56)});
    }
  }
  img.data_ = std::move(data);
  return img;
}

bool elfImage::sharedObject() const {
  // Position-independent executables also have type 3, so the dynamic entries are searched for the
  // flag that tells them apart. Each entry is an 8-byte tag followed by an 8-byte value. Without a
  // readable dynamic section the object counts as shared.
  if (type != 3) return false;
  for (const section& s : sections_) {
    if (s.type != kSHTDynamic || !within(data_, s.offset, s.size)) continue;
    for (uint64_t e = s.offset; e + 16 <= s.offset + s.size; e += 16)
      if (static_cast<int64_t>(u64(data_, e)) == kDTFlags1 && (u64(data_, e + 8) & kDF1PIE))
        return false;
  }
  return true;
}

core::Result<std::vector<std::string>> elfImage::exportedSymbols() const {
  const section* symtab = nullptr;
  for (const section& s : sections_)
    if (s.type == kSHTDynsym) {
      symtab = &s;
      break;
    }
  if (!is64 || !symtab) return core::Fail("нет");
  // The minimum entry size covers the fields read below and also keeps the division by entsize
  // from dividing by zero.
  if (symtab->entsize < 24 || !within(data_, symtab->offset, symtab->size))
    return core::Fail("таблица символов вне файла");
  if (symtab->link >= sections_.size()) return core::Fail("нет таблицы строк символов");
  const section& strtab = sections_[symtab->link];
  if (!within(data_, strtab.offset, strtab.size)) return core::Fail("таблица строк вне файла");
  std::string_view strings = std::string_view(data_).substr(strtab.offset, strtab.size);

  std::vector<std::string> names;
  // The division drops a partial last entry: 100 bytes at 24 each give 4 symbols.
  for (uint64_t i = 0, n = symtab->size / symtab->entsize; i < n; ++i) {
    uint64_t e = symtab->offset + i * symtab->entsize;
    uint8_t info = static_cast<uint8_t>(data_[e + 4]), other = static_cast<uint8_t>(data_[e + 5]);
    uint16_t shndx = u16(data_, e + 6);
    // Binding is the high four bits of info, so 0x12 means binding 1, global. Section index 0
    // marks a symbol that is only imported.
    uint8_t bind = info >> 4, visibility = other & 3;
    if (shndx == 0 || (bind != 1 && bind != 2) || (visibility != 0 && visibility != 3)) continue;
    // Only symbols that passed the filter count: 4096 are accepted and the next one fails.
    if (names.size() == kMaxExportNames) return core::Fail("слишком много имён");
    uint32_t at = u32(data_, e);
    std::string_view name = at < strings.size() ? strings.substr(at) : std::string_view();
    // If no zero byte follows, find returns npos and the minimum cuts the name at 256 bytes.
    names.emplace_back(name.substr(0, std::min(name.find('\0'), size_t{256})));
  }
  return names;
}

core::Result<> checkELF(std::string data, const Arch* arch) {
  auto img = elfImage::Parse(std::move(data));
  if (!img) return core::Fail(core::Errorf("не ELF: %w", img.error()));
  // The machine is compared before the class, so a 32-bit object for another machine gets the
  // machine message.
  if (arch && img->machine != arch->elfMachine)
    return core::Fail(
        core::Errorf("модуль собран для 0x%x, машина — %s", img->machine, arch->name));
  if (!img->is64) return core::Fail("не 64-битный ELF");
  if (!img->sharedObject()) return core::Fail("не разделяемая библиотека");
  return requireClassObject(img->exportedSymbols());
}

}  // namespace quilo::winlogon
