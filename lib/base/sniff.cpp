/*
 * Picks a content type from the first `sniffLength` bytes by trying signatures in a fixed order,
 * where the first match decides. Plain signatures are rows of constant tables: `firstMatch` passes
 * over a table that cannot begin with the input's first byte, and otherwise has `matches` compare
 * row after row. MP4, WebM and MP3 depend on lengths read from the data, so functions of their own
 * handle them between the tables. If nothing matches, a single control byte that text does not use
 * makes the input binary; otherwise it is plain text.
 */
#include "lib/base/sniff.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace routegate {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view htmlType = "text/html; charset=utf-8";
constexpr std::string_view xmlType = "text/xml; charset=utf-8";
constexpr std::string_view textType = "text/plain; charset=utf-8";
constexpr std::string_view binaryType = "application/octet-stream";

bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// A row of the pattern tables. An empty mask means every byte must be equal. With
// `tagTerminated` one more byte, a space or ">", must follow the pattern.
struct Row {
  // Input bytes are masked before the comparison but pattern bytes are not, so a pattern byte must
  // be zero in every bit its mask clears, or the row can never match.
  std::string_view pattern;
  std::string_view mask;
  bool skipWhitespace;
  bool tagTerminated;
  std::string_view type;
};

bool matches(std::string_view in, const Row& row) {
  std::size_t length = row.pattern.size() + (row.tagTerminated ? 1 : 0);
  if (in.size() < length) return false;
  std::size_t s = 0;
  if (row.skipWhitespace)
    while (s < in.size() && isWhitespace(static_cast<unsigned char>(in[s])))
      ++s;
  // Skipping whitespace may have used up most of the input, so the length is tested again from
  // `s`; the reads below rely on it.
  if (in.size() - s < length) return false;
  for (std::size_t p = 0; p < row.pattern.size(); ++p) {
    auto b = static_cast<unsigned char>(in[s + p]);
    auto m = row.mask.empty() ? 0xFF : static_cast<unsigned char>(row.mask[p]);
    // Mask DF clears bit 0x20, so 'h' (0x68) becomes 'H' (0x48). The '1' of "<H1" needs FF: 0x31
    // would turn into 0x11 and never equal the pattern.
    if ((b & m) != static_cast<unsigned char>(row.pattern[p])) return false;
  }
  // This keeps "<B" from matching "<BODY>", so short tags may stand before longer ones in the
  // table.
  if (row.tagTerminated) {
    char t = in[s + row.pattern.size()];
    if (t != ' ' && t != '>') return false;
  }
  return true;
}

// HTML, "<?xml", PDF, PostScript and the byte-order marks, in this order. Letter positions of
// the HTML rows carry mask DF so that either case matches.
constexpr Row leadingRows[] = {
    {"<!DOCTYPE HTML", "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF", true, true,
     htmlType},
    {"<HTML", "\xFF\xDF\xDF\xDF\xDF", true, true, htmlType},
    {"<HEAD", "\xFF\xDF\xDF\xDF\xDF", true, true, htmlType},
    {"<SCRIPT", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF", true, true, htmlType},
    {"<IFRAME", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF", true, true, htmlType},
    {"<H1", "\xFF\xDF\xFF", true, true, htmlType},
    {"<DIV", "\xFF\xDF\xDF\xDF", true, true, htmlType},
    {"<FONT", "\xFF\xDF\xDF\xDF\xDF", true, true, htmlType},
    {"<TABLE", "\xFF\xDF\xDF\xDF\xDF\xDF", true, true, htmlType},
    {"<A", "\xFF\xDF", true, true, htmlType},
    {"<STYLE", "\xFF\xDF\xDF\xDF\xDF\xDF", true, true, htmlType},
    {"<TITLE", "\xFF\xDF\xDF\xDF\xDF\xDF", true, true, htmlType},
    {"<B", "\xFF\xDF", true, true, htmlType},
    {"<BODY", "\xFF\xDF\xDF\xDF\xDF", true, true, htmlType},
    {"<BR", "\xFF\xDF\xDF", true, true, htmlType},
    {"<P", "\xFF\xDF", true, true, htmlType},
    {"<!--", "", true, true, htmlType},
    {"<?xml", "", true, false, xmlType},
    {"%PDF-", "", false, false, "application/pdf"},
    {"%!PS-Adobe-", "", false, false, "application/postscript"},
    // The byte-order marks name the text's encoding, so the charset follows the mark.
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, false, textType},
};

// Patterns with NUL bytes need the `sv` suffix, because a view made from a plain literal ends at
// the first NUL. The zero mask bytes in the RIFF row let the four bytes after "RIFF" hold
// anything.
constexpr Row imageRows[] = {
    {"\x00\x00\x01\x00"sv, "", false, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", false, false, "image/x-icon"},
    {"BM", "", false, false, "image/bmp"},
    {"GIF87a", "", false, false, "image/gif"},
    {"GIF89a", "", false, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, false, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "", false, false, "image/png"},
    {"\xFF\xD8\xFF", "", false, false, "image/jpeg"},
};

// Some literals are split because a \x escape takes in every hex digit that follows: without the
// split, the 'A' of "AIFF" would become part of the escape before it.
constexpr Row audioVideoRows[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, false, "audio/aiff"},
    {"ID3", "", false, false, "audio/mpeg"},
    {"OggS\x00"sv, "", false, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", false, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     false, "audio/wave"},
};

constexpr Row fontRows[] = {
    // Embedded OpenType: only "LP" at offsets 34 and 35 is looked at.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "", false, false, "font/ttf"},
    {"OTTO", "", false, false, "font/otf"},
    {"ttcf", "", false, false, "font/collection"},
    {"wOFF", "", false, false, "font/woff"},
    {"wOF2", "", false, false, "font/woff2"},
};

constexpr Row archiveRows[] = {
    {"\x1F\x8B\x08", "", false, false, "application/x-gzip"},
    {"PK\x03\x04", "", false, false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "", false, false, "application/x-rar-compressed"},
};

// Matched by itself after the tables; its literal is split for the same reason as "AIFF", since
// 'a' is a hex digit.
constexpr Row wasmRow = {"\x00"
                         "asm"sv,
                         "", false, false, "application/wasm"};

// `matches` indexes the mask by pattern position, so a shorter mask would be read past its end.
// The assertion below turns a miscounted escape into a compile error.
template <std::size_t N> constexpr bool masksFit(const Row (&rows)[N]) {
  for (const Row& row : rows)
    if (!row.mask.empty() && row.mask.size() != row.pattern.size()) return false;
  return true;
}
static_assert(masksFit(leadingRows) && masksFit(imageRows) && masksFit(audioVideoRows) &&
              masksFit(fontRows) && masksFit(archiveRows));

// The bytes a match of some row of the table can begin with.
template <std::size_t N> constexpr std::array<bool, 256> firstBytes(const Row (&rows)[N]) {
  std::array<bool, 256> can{};
  for (const Row& row : rows) {
    auto p = static_cast<unsigned char>(row.pattern[0]);
    unsigned m = row.mask.empty() ? 0xFF : static_cast<unsigned char>(row.mask[0]);
    // A first mask byte of zero admits all 256 values. The Embedded OpenType row has one, so the
    // font table is never passed over for non-empty input.
    for (unsigned b = 0; b < 256; ++b)
      if ((b & m) == p) can[b] = true;
    // Such a row can also match input that begins with whitespace, so those bytes have to count as
    // possible starts.
    if (row.skipWhitespace)
      for (unsigned char w : {0x09, 0x0A, 0x0C, 0x0D, 0x20})
        can[w] = true;
  }
  return can;
}

// A table none of whose rows can begin with the input's first byte is passed over whole: most
// of what is sniffed (JSON, plain text) begins with a byte no pattern does.
template <std::size_t N>
std::string_view firstMatch(std::string_view in, const Row (&rows)[N],
                            const std::array<bool, 256>& starts) {
  // An empty result means no match, so a row's type must never be empty.
  if (in.empty() || !starts[static_cast<unsigned char>(in[0])]) return {};
  for (const Row& row : rows)
    if (matches(in, row)) return row.type;
  return {};
}

unsigned char at(std::string_view in, std::size_t i) { return static_cast<unsigned char>(in[i]); }

// The caller makes sure that four bytes exist at `i`. Each byte is widened before shifting, as
// shifting a promoted int by 24 could reach its sign bit.
std::uint32_t bigEndian32(std::string_view in, std::size_t i) {
  return (std::uint32_t(at(in, i)) << 24) | (std::uint32_t(at(in, i + 1)) << 16) |
         (std::uint32_t(at(in, i + 2)) << 8) | std::uint32_t(at(in, i + 3));
}

// Reads the leading "ftyp" box, which must lie whole within the sniffed bytes. The brand at offset
// 8 is tried first, then those from offset 16 on, leaving out the four bytes at 12 that are no
// brand. A box size of 24 checks offsets 16 and 20. Three letters are compared, so "mp41" and
// "mp42" both pass.
bool isMp4(std::string_view in) {
  std::size_t n = in.size();
  if (n < 12) return false;
  std::uint32_t box = bigEndian32(in, 0);
  if (n < box || box % 4 != 0) return false;
  if (in.substr(4, 4) != "ftyp") return false;
  if (in.substr(8, 3) == "mp4") return true;
  // Compatible brands; box <= n and box % 4 == 0 keep every read inside the input.
  for (std::size_t i = 16; i < box; i += 4)
    if (in.substr(i, 3) == "mp4") return true;
  return false;
}

// After the four-byte EBML signature, looks for the element ID 42 82 at offsets below 38, steps
// over the element's size field and expects "webm" there, possibly after zero bytes. An element
// with another value does not end the search, which goes on behind it.
bool isWebm(std::string_view in) {
  std::size_t n = in.size();
  if (n < 4 || in.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  std::size_t i = 4;
  while (i < n && i < 38) {
    if (i + 1 < n && at(in, i) == 0x42 && at(in, i + 1) == 0x82) {
      i += 2;
      if (i >= n) return false;
      // EBML variable-length size: 1 + leading zero bits of its first byte, at most 8 bytes.
      std::size_t size = 1;
      // A first byte of 0x84 gives size 1, 0x42 gives 2 and 0x1F gives 4; the bound of 8 ends the
      // loop for a zero byte.
      for (unsigned mask = 0x80; size < 8 && (at(in, i) & mask) == 0; mask >>= 1)
        ++size;
      i += size;
      // `n` is at least 4 here, so the subtraction cannot wrap.
      if (i >= n - 4) return false;
      std::size_t j = i;
      while (j < n && at(in, j) == 0x00)
        ++j;
      if (in.substr(j, 4) == "webm") return true;
    }
    ++i;
  }
  return false;
}

// MPEG audio frame headers, read as real MPEG Layer III frames: version bits 11 are MPEG-1
// (32..320 kbit/s, 144 bytes per kbit/s·Hz), 10 MPEG-2 and 00 MPEG-2.5 (8..160 kbit/s, 72, with
// the sample rate halved or quartered); 01 is reserved and never matches.
std::optional<std::size_t> mp3FrameSize(std::string_view in, std::size_t s) {
  static constexpr std::uint32_t mpeg1Rates[15] = {0,      32000,  40000,  48000,  56000,
                                                   64000,  80000,  96000,  112000, 128000,
                                                   160000, 192000, 224000, 256000, 320000};
  static constexpr std::uint32_t mpeg2Rates[15] = {0,     8000,   16000,  24000,  32000,
                                                   40000, 48000,  56000,  64000,  80000,
                                                   96000, 112000, 128000, 144000, 160000};
  static constexpr std::uint32_t sampleRates[3] = {44100, 48000, 32000};
  // The size is tested first so that `in.size() - 4` cannot wrap; after this, all four header
  // bytes at `s` are readable.
  if (in.size() < 4 || s > in.size() - 4) return std::nullopt;
  unsigned char b1 = at(in, s + 1), b2 = at(in, s + 2);
  if (at(in, s) != 0xFF || (b1 & 0xE0) != 0xE0) return std::nullopt;
  unsigned layer = (b1 & 0x06) >> 1;
  unsigned version = (b1 & 0x18) >> 3;
  unsigned bitrateIndex = (b2 & 0xF0) >> 4;
  unsigned rateIndex = (b2 & 0x0C) >> 2;
  // Besides refusing other layers and the reserved version, this keeps both indexes inside their
  // tables, which have no entry for bitrate 15 or sample rate 3.
  if (layer != 1 || version == 1 || bitrateIndex == 15 || rateIndex == 3) return std::nullopt;
  std::uint32_t bitrate, scale, freq = sampleRates[rateIndex];
  if (version == 3) {
    bitrate = mpeg1Rates[bitrateIndex];
    scale = 144;
  } else {
    bitrate = mpeg2Rates[bitrateIndex];
    scale = 72;
    freq /= version == 2 ? 2 : 4;
  }
  // The bytes FF FB 90 mean MPEG-1, 128000 bit/s at 44100 Hz: 128000 * 144 / 44100 gives 417, plus
  // one byte if the padding bit is set. The largest product, 320000 * 144, fits in 32 bits.
  return bitrate * scale / freq + ((b2 & 0x02) ? 1 : 0);
}

// One header is weak evidence, so a second must follow exactly where the first frame ends. Bitrate
// index 0 yields a size of 0 or 1, which the lower bound of 4 refuses.
bool isMp3WithoutId3(std::string_view in) {
  auto size = mp3FrameSize(in, 0);
  if (!size || *size < 4 || *size > in.size()) return false;
  return mp3FrameSize(in, *size).has_value();
}

// Tab, LF, FF, CR and ESC (0x1B) count as text, as do 0x7F and everything from 0x80 up, so UTF-8
// and other 8-bit text is not taken for binary.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

} // namespace

// The result views a string literal, so it outlives `data`.
std::string_view sniffContentType(std::string_view data) {
  std::string_view in = data.substr(0, sniffLength);
  static constexpr auto leadingStarts = firstBytes(leadingRows);
  static constexpr auto imageStarts = firstBytes(imageRows);
  static constexpr auto audioVideoStarts = firstBytes(audioVideoRows);
  static constexpr auto fontStarts = firstBytes(fontRows);
  static constexpr auto archiveStarts = firstBytes(archiveRows);
  if (auto t = firstMatch(in, leadingRows, leadingStarts); !t.empty()) return t;
  if (auto t = firstMatch(in, imageRows, imageStarts); !t.empty()) return t;
  if (auto t = firstMatch(in, audioVideoRows, audioVideoStarts); !t.empty()) return t;
  if (isMp4(in)) return "video/mp4";
  if (isWebm(in)) return "video/webm";
  if (isMp3WithoutId3(in)) return "audio/mpeg";
  if (auto t = firstMatch(in, fontRows, fontStarts); !t.empty()) return t;
  if (auto t = firstMatch(in, archiveRows, archiveStarts); !t.empty()) return t;
  if (matches(in, wasmRow)) return wasmRow.type;
  // Empty input matches nothing above and has no byte to test here, so it comes out as plain text.
  for (char c : in)
    if (isBinaryByte(static_cast<unsigned char>(c))) return binaryType;
  return textType;
}

} // namespace routegate
