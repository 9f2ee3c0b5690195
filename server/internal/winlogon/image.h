// Reading module files without loading them: Windows PE images (file header, optional header,
// section table, export names) and ELF objects (header, dynamic symbols), so that the module
// check can tell whether the logon screen will be able to load the registered module. Both
// readers take the whole file as bytes and trust nothing in it: every offset, count and size
// is checked against the data before it is used.
//
//   auto img = winlogon::peImage::Parse(std::move(bytes));  // fails: not a PE image
//   auto names = winlogon::exportNames(*img);               // fails "нет": no export table
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quilo::winlogon {

// An architecture of the module check: its name and its machine numbers in both formats.
struct Arch {
  std::string_view name;
  uint16_t peMachine;
  uint16_t elfMachine;
};

// The architecture table: "amd64" (PE 0x8664, ELF 62) and "arm64" (PE 0xAA64, ELF 183); null
// for any other name.
const Arch* findArch(std::string_view name);
// The entry of the architecture this program was built for, or null when the table has none.
const Arch* ownArch();

// Module files larger than this are refused before they are read.
inline constexpr uint64_t kMaxModuleFile = uint64_t{256} << 20;
// Reads a whole module file (at most kMaxModuleFile bytes).
core::Result<std::string> readModuleFile(const std::string& path);

// IMAGE_FILE_DLL of the file header's characteristics.
inline constexpr uint16_t kImageFileDLL = 0x2000;
// Most export names read, in both formats.
inline constexpr uint32_t kMaxExportNames = 4096;
// Most sections of a PE image (the Windows loader's limit).
inline constexpr uint16_t kMaxSections = 96;

struct peSection {
  std::string name;  // up to 8 bytes, without trailing zeros
  uint32_t virtualSize = 0, virtualAddress = 0, rawSize = 0, rawOffset = 0;
};

// A parsed PE image; it holds the file's bytes, from which the sections are read.
class peImage {
 public:
  // Parses the MZ stub, the PE signature, the file header, the optional header and the
  // section table.
  static core::Result<peImage> Parse(std::string data);

  uint16_t machine = 0;
  uint16_t characteristics = 0;
  bool pe32Plus = false;  // the optional header is the 64-bit one
  // Data directories (address, size) of a PE32+ optional header, as many as it holds (<= 16).
  std::vector<std::pair<uint32_t, uint32_t>> directories;
  std::vector<peSection> sections;

  // The first section whose virtual range [address, address + virtual size] holds the whole
  // range [rva, rva + size); null when none does.
  const peSection* sectionFor(uint32_t rva, uint32_t size) const;
  // The bytes of that range from the section's data: "адрес 0x%x вне секций" when no section
  // holds it, a read error when the section's data in the file ends before the range does.
  core::Result<std::string_view> readRVA(uint32_t rva, uint32_t size) const;

 private:
  std::string data_;
};

// The exported names of a PE32+ image in the order of its name table, trimmed: "нет" without
// an export directory (or without a 64-bit optional header), "слишком много имён" above 4096.
core::Result<std::vector<std::string>> exportNames(const peImage& image);

// A parsed ELF object: its header, and the dynamic symbols of a 64-bit one.
class elfImage {
 public:
  // Parses the identification and the header (32- or 64-bit, little-endian only) and checks
  // that the section header table lies inside the file.
  static core::Result<elfImage> Parse(std::string data);

  bool is64 = false;
  uint16_t type = 0;  // ET_REL 1, ET_EXEC 2, ET_DYN 3
  uint16_t machine = 0;

  // A shared object: ET_DYN and not marked as a position-independent executable.
  bool sharedObject() const;
  // The defined dynamic symbols of global or weak binding and default or protected
  // visibility, in table order: "нет" without a dynamic symbol table (or for a 32-bit
  // object), "слишком много имён" above 4096 such symbols.
  core::Result<std::vector<std::string>> exportedSymbols() const;

 private:
  struct section {
    uint32_t type = 0, link = 0;
    uint64_t offset = 0, size = 0, entsize = 0;
  };
  std::vector<section> sections_;
  std::string data_;
};

// The module checks of one file's bytes against an architecture (null: no machine check):
// none when the module is usable, otherwise the module check's message.
core::Result<> checkPE(std::string data, const Arch* arch);
core::Result<> checkELF(std::string data, const Arch* arch);

}  // namespace quilo::winlogon
