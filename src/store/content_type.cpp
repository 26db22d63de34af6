/*
 * Names a content type in two independent ways: contentTypeByExtension looks only at a file name,
 * sniffContentType only at the first 512 bytes of the content. Sniffing tries HTML tags, then byte
 * signatures, then the MP4 header, and last scans for control bytes to choose between binary and
 * plain text. The two can name one format differently, such as application/gzip for ".gz" and
 * application/x-gzip for the bytes 1F 8B 08.
 */
#include "store/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quorva {
namespace {

struct ExtensionType {
    std::string_view extension;
    std::string_view type;
};

// Keys need their dot and lower-case letters, because the lookup compares them with a lower-cased
// extension that still has its dot.
constexpr ExtensionType extensionTypes[] = {
    {".aac", "audio/aac"},          {".avif", "image/avif"},        {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},                            {".csv", "text/csv; charset=utf-8"},
    {".flac", "audio/flac"},        {".gif", "image/gif"},          {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},                           {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},       {".jpeg", "image/jpeg"},        {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},                      {".json", "application/json"},
    {".m4a", "audio/mp4"},          {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},                     {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},         {".mp4", "video/mp4"},          {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},          {".ogv", "video/ogg"},          {".opus", "audio/ogg"},
    {".otf", "font/otf"},           {".pdf", "application/pdf"},    {".png", "image/png"},
    {".radio", "application/json"}, {".svg", "image/svg+xml"},      {".tar", "application/x-tar"},
    {".tif", "image/tiff"},         {".tiff", "image/tiff"},        {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},                          {".wasm", "application/wasm"},
    {".wav", "audio/wav"},          {".weba", "audio/webm"},        {".webm", "video/webm"},
    {".webp", "image/webp"},        {".woff", "font/woff"},         {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},                            {".zip", "application/zip"},
    {".7z", "application/x-7z-compressed"},
};

// A mask must be as long as its pattern, since matches() indexes both with the same i. Where the
// mask is zero the pattern byte must be zero too, or the entry can never match.
struct Signature {
    std::string_view pattern;
    std::string_view mask;  // empty: every byte must match
    bool skipWhitespace;
    std::string_view type;
};

bool matches(std::string_view data, const Signature& sig) {
    std::size_t start = 0;
    if (sig.skipWhitespace)
        while (start < data.size() && std::string_view("\t\n\x0c\r ").find(data[start]) != std::string_view::npos) ++start;
    // start stops at data.size() at the latest, so the subtraction cannot wrap.
    if (data.size() - start < sig.pattern.size()) return false;
    for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
        auto b = static_cast<unsigned char>(data[start + i]);
        if (!sig.mask.empty()) b &= static_cast<unsigned char>(sig.mask[i]);
        if (b != static_cast<unsigned char>(sig.pattern[i])) return false;
    }
    return true;
}

// An HTML tag name followed by a space or ">", in any letter case.
bool htmlTag(std::string_view data, std::string_view tag) {
    std::size_t start = 0;
    while (start < data.size() && std::string_view("\t\n\x0c\r ").find(data[start]) != std::string_view::npos) ++start;
    // The extra byte is the one after the tag: "<p" at the very end of the data is no match.
    if (data.size() - start < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(data[start + i])) != static_cast<unsigned char>(tag[i])) return false;
    char next = data[start + tag.size()];
    return next == ' ' || next == '>';
}

using namespace std::string_view_literals;

// Written in upper case because htmlTag raises only the data. "<B" does not catch "<body>", whose
// next byte is "o", so the order of the tags does not matter.
constexpr std::string_view htmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                         "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
                                         "<!--"};

// The first match wins. Patterns and masks holding zero bytes need the sv suffix, or they would
// end at the first zero. "AIFF" and "AVI " stand in literals of their own because the A would
// otherwise be read as another digit of the \x00 before it.
const Signature signatures[] = {
    {"<?xml", "", true, "text/xml; charset=utf-8"},
    {"%PDF-", "", false, "application/pdf"},
    {"%!PS-Adobe-", "", false, "application/postscript"},
    {"\xFE\xFF", "", false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "", false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "", false, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "", false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", false, "image/x-icon"},
    {"BM", "", false, "image/bmp"},
    {"GIF87a", "", false, "image/gif"},
    {"GIF89a", "", false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "", false, "image/png"},
    {"\xFF\xD8\xFF", "", false, "image/jpeg"},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3", "", false, "audio/mpeg"},
    {"OggS\x00"sv, "", false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    {"\x1A\x45\xDF\xA3", "", false, "video/webm"},
    {"\x52\x61\x72\x20\x1A\x07\x00"sv, "", false, "application/x-rar-compressed"},
    {"\x50\x4B\x03\x04", "", false, "application/zip"},
    {"\x1F\x8B\x08", "", false, "application/x-gzip"},
    {"\x00\x61\x73\x6D"sv, "", false, "application/wasm"},
    {"wOFF", "", false, "font/woff"},
    {"wOF2", "", false, "font/woff2"},
    {"OTTO", "", false, "font/otf"},
    {"\x00\x01\x00\x00"sv, "", false, "font/ttf"},
};

bool isMp4(std::string_view data) {
    if (data.size() < 12) return false;
    std::uint32_t boxSize = std::uint32_t(static_cast<unsigned char>(data[0])) << 24 |
                            std::uint32_t(static_cast<unsigned char>(data[1])) << 16 |
                            std::uint32_t(static_cast<unsigned char>(data[2])) << 8 |
                            static_cast<unsigned char>(data[3]);
    // The whole box must lie within the data, which sniffContentType has cut to 512 bytes; this
    // also keeps the reads below in range. A size of 0 passes here but gives the loop nothing to
    // read.
    if (boxSize % 4 != 0 || data.size() < boxSize || data.substr(4, 4) != "ftyp") return false;
    // Each brand takes four bytes, of which three are compared, so "mp41" and "mp42" both count.
    // With a box size of 24 the brands read are at 8, 16 and 20.
    for (std::size_t at = 8; at + 3 <= boxSize; at += 4) {
        if (at == 12) continue;  // the minor version
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

}  // namespace

std::string contentTypeByExtension(std::string_view name) {
    auto dot = name.rfind('.');
    auto slash = name.find_last_of("/\\");
    // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension, while
    // "a.tar.gz" is looked up as ".gz".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& e : extensionTypes)
        if (e.extension == ext) return std::string(e.type);
    return {};
}

std::string sniffContentType(std::string_view data) {
    data = data.substr(0, std::min<std::size_t>(data.size(), 512));
    for (auto tag : htmlTags)
        if (htmlTag(data, tag)) return "text/html; charset=utf-8";
    // Must come before the control byte scan: UTF-16 text with a byte order mark often holds zero
    // bytes, which the scan would call binary.
    for (const auto& sig : signatures)
        if (matches(data, sig)) return std::string(sig.type);
    if (isMp4(data)) return "video/mp4";
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, as do bytes from
    // 0x80 up. Empty data has nothing to object to and comes out as text/plain.
    for (unsigned char c : data)
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

}  // namespace quorva
