#include "lib/base/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace routegate {
namespace {

using namespace std::string_literals;

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";

// Two MPEG audio frame headers, the second exactly one frame size after the first.
std::string mp3Frames(std::string header, std::size_t frameSize) {
  std::string s = header;
  s.resize(frameSize, '\0');
  return s + header;
}

std::string mp4(std::string major, std::string brands, std::uint32_t boxSizeDelta = 0) {
  std::string body = "ftyp" + major + "\x00\x00\x02\x00"s + brands;
  std::uint32_t size = static_cast<std::uint32_t>(body.size() + 4) + boxSizeDelta;
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8)
    s.push_back(static_cast<char>((size >> shift) & 0xFF));
  return s + body;
}

TEST(Sniff, FirstMatchingRowGivesTheType) {
  struct Case {
    std::string in;
    std::string_view type;
  };
  const Case cases[] = {
      {"", text},
      // HTML: leading whitespace skipped, letters of either case, a tag-terminating byte.
      {"<!DOCTYPE html><html>", html},
      {"<!doctype HTML >", html},
      {" \t\n\r\x0c<html>", html},
      {"<HTML>", html},
      {"<HeAd ", html},
      {"<script>", html},
      {"<iframe ", html},
      {"<h1>", html},
      {"<div>", html},
      {"<font>", html},
      {"<TABLE>", html},
      {"<a href=x>", html},
      {"<style>", html},
      {"<title>", html},
      {"<b>", html},
      {"<body>", html},
      {"<br>", html},
      {"<p>", html},
      {"<!-- c -->", html},
      {"<h2>", text},  // the 1 of <h1 is exact
      {"<html", text}, // no tag-terminating byte
      {"<htmlx>", text},
      {"<!--x", text},
      {"   <b", text},                          // too short once the blanks are skipped
      {"\x0b<html>", binary},                   // VT is not whitespace, and it is a binary byte
      {std::string(600, ' ') + "<html>", text}, // the tag lies beyond the first 512 bytes
      // XML, PDF, PostScript.
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\n <?xml", "text/xml; charset=utf-8"},
      {"<?XML", text},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", text},
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte-order marks: four-byte rows, so shorter inputs fall through to the text test.
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", text},
      {"\xEF\xBB\xBF<html>", text},
      {"\xEF\xBB\xBF", text},
      {"\xFE\xFF", text},
      {"\xFE\xFF\x00"s, binary},
      // Images.
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM6\x00"s, "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
      {"RIFF\x01\x02\x03\x04WEBPXX", binary},
      {"\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      // Audio and video.
      {"FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"OggS\x01", binary},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      // MP4: the box size must fit the input and be a multiple of 4; "mp4" as the major brand
      // or as a compatible brand, never in the minor version.
      {mp4("mp42", ""), "video/mp4"},
      {mp4("isom", "isomavc1mp41"), "video/mp4"},
      {mp4("isom", "isomavc1"), binary},
      {mp4("isom", "mp41", 4), binary},   // box larger than the input
      {mp4("isom", "mp41xx", 0), binary}, // size 26, not a multiple of 4
      {"\x00\x00\x00\x14"
       "ftypisommp4\x00isom"s,
       binary}, // "mp4" in the minor version only
      {"\x00\x00\x00\x0c"
       "ftypmp4"s,
       binary}, // shorter than 12 bytes
      // WebM: EBML header, then a DocType element holding "webm".
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm\x42\x87\x81\x02"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x40\x04\x00\x00webm\x42\x87"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87"s, binary},
      // MP3 without ID3: MPEG-1 Layer III 128 kbit/s 44.1 kHz frames are 417 bytes; MPEG-2
      // Layer III 64 kbit/s 22.05 kHz with padding are 209.
      {mp3Frames("\xFF\xFB\x90\x00"s, 417), "audio/mpeg"},
      {mp3Frames("\xFF\xF3\x82\x00"s, 209), "audio/mpeg"},
      {mp3Frames("\xFF\xFB\x90\x00"s, 416), binary}, // second header misplaced
      {mp3Frames("\xFF\xEB\x90\x00"s, 417), binary}, // reserved version
      {mp3Frames("\xFF\xFD\x90\x00"s, 417), binary}, // Layer II
      {mp3Frames("\xFF\xFB\xF0\x00"s, 417), binary}, // bitrate index 15
      {"\xFF\xFB\x90\x00"s, binary},                 // one header only
      // Fonts. The EOT row looks only at offsets 34 and 35, so text can match it.
      {std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {std::string(32, '-') + "HELP", "application/vnd.ms-fontobject"},
      {std::string(32, '-') + "HEL", text},
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OTTO\x00\x0a"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      // Archives and WebAssembly.
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar \x1A\x07\x00"s, binary},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      // Text or binary.
      {"hello \x1b[0m\xff\xfe", text}, // ESC and bytes above 0x7F are not binary
      {"a\x0b"
       "b",
       binary},
      {"a\x00"s, binary},
      {"a\x1c", binary},
      {std::string(512, 'a') + '\0', text}, // only the first 512 bytes are looked at
  };
  for (const auto& c : cases)
    EXPECT_EQ(sniffContentType(c.in), c.type) << testing::PrintToString(c.in);
}

} // namespace
} // namespace routegate
