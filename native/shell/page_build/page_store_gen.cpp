// Build step: assembles the page from its sources and compresses it with Brotli
// into a generated C++ source that defines the embedded page store.
//
//   quiltane-page-store-gen OUT.cpp INDEX.html [--inline FILE]... [--bundle NAME ENTRY]...
//                           [--replace FROM=TO]... [--connect URL] [--write-page PATH]
//                           [--write-policy PATH]
//
// The markup INDEX.html holds one line `<!-- @inline NAME -->` for each
// --inline FILE (NAME being FILE's name without its directory) and each
// --bundle NAME, between the opening and closing tag of its <style> or
// <script> element. That line is replaced by FILE's bytes as they are, or by
// the script that page_bundle.h makes from the module ENTRY and every module
// it imports, so the served page stays one self-contained document. A
// placeholder without its text, a text without its placeholder, or a text
// that would close its element early is an error, and so is every error of
// the bundle (its layers, cycles and module syntax).
//
// Each --replace swaps a literal of the assembled page (a production address)
// for a build-time value; a literal that does not occur exactly once is an
// error, so a renamed constant cannot silently keep pointing at production.
//
// The page is served with a Content-Security-Policy (page_policy.h) that the
// step computes after the replacements, from the bytes served: each inline
// script and style element by its SHA-256, and fetches to the origin of
// --connect URL only (the build's coordinator; without it, none at all).
//
// --write-page also writes the assembled page, as it is served, to PATH, for
// people and checks to read; --write-policy writes its policy.
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shell/page_build/page_bundle.h"
#include "shell/page_build/page_policy.h"

namespace {

int fail(const std::string& message) {
  std::cerr << "quiltane-page-store-gen: " << message << '\n';
  return 1;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool read_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Writes `text` to `path` whole or not at all.
bool write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// `text` as the inside of a C string literal.
std::string c_string_text(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct InlineFile {
  std::string text;
  bool used = false;
};

// The markup with each placeholder line replaced by its file's bytes.
bool assemble(const std::string& markup, std::map<std::string, InlineFile>& files, std::string& page,
              std::string& error) {
  const std::string open = "<!-- @inline ", close = " -->";
  std::size_t at = 0;
  while (at < markup.size()) {
    const auto eol = markup.find('\n', at);
    const auto next = eol == std::string::npos ? markup.size() : eol + 1;
    const std::string line = markup.substr(at, (eol == std::string::npos ? markup.size() : eol) - at);
    if (line.starts_with(open) && line.ends_with(close) && line.size() > open.size() + close.size()) {
      const std::string name = line.substr(open.size(), line.size() - open.size() - close.size());
      const auto file = files.find(name);
      if (file == files.end()) {
        error = "the markup names " + name + ", which is neither an --inline file nor a --bundle";
        return false;
      }
      if (file->second.used) {
        error = "the markup names " + name + " more than once";
        return false;
      }
      file->second.used = true;
      page += file->second.text;
    } else {
      page.append(markup, at, next - at);
    }
    at = next;
  }
  const auto unused = std::find_if(files.begin(), files.end(), [](const auto& file) { return !file.second.used; });
  if (unused != files.end()) {
    error = "the markup holds no line '" + open + unused->first + close + "'";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return fail(
        "usage: OUT.cpp INDEX.html [--inline FILE]... [--bundle NAME ENTRY]... [--replace FROM=TO]... "
        "[--connect URL] [--write-page PATH] [--write-policy PATH]");
  }
  const std::string out_path = argv[1];
  std::string markup;
  if (!read_file(argv[2], markup)) return fail(std::string("cannot read ") + argv[2]);

  std::map<std::string, InlineFile> files;
  std::vector<std::pair<std::string, std::string>> replacements;
  std::string page_path, policy_path, connect_origin = "'none'";
  const std::vector<std::string> args(argv + 3, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::size_t values = arg == "--bundle" ? 2
                               : arg == "--inline" || arg == "--replace" || arg == "--connect" ||
                                       arg == "--write-page" || arg == "--write-policy"
                                   ? 1
                                   : 0;
    if (values == 0 || i + values >= args.size()) return fail("unexpected argument " + arg);
    const std::string& value = args[i + 1];
    i += values;
    if (arg == "--replace") {
      const auto eq = value.find('=');
      if (eq == std::string::npos) return fail("--replace needs FROM=TO");
      replacements.emplace_back(value.substr(0, eq), value.substr(eq + 1));
      continue;
    }
    if (arg == "--write-page") {
      page_path = value;
      continue;
    }
    if (arg == "--write-policy") {
      policy_path = value;
      continue;
    }
    if (arg == "--connect") {
      auto origin = quiltane::page_policy::origin_of(value);
      if (!origin) return fail("--connect: " + origin.error());
      connect_origin = std::move(*origin);
      continue;
    }
    InlineFile text;
    std::string name;
    if (arg == "--inline") {
      name = value.substr(value.find_last_of('/') + 1);
      if (!read_file(value, text.text)) return fail("cannot read " + value);
    } else {
      name = value;
      auto bundle = quiltane::bundle_page_modules(args[i]);
      if (!bundle) return fail("bundling " + args[i] + ": " + bundle.error());
      text.text = std::move(*bundle);
    }
    // Inside <style> or <script> only the element's closing tag ends the text.
    const std::string folded = lower(text.text);
    if (folded.find("</style") != std::string::npos || folded.find("</script") != std::string::npos) {
      return fail(name + " holds a closing </style or </script tag");
    }
    if (!files.emplace(name, std::move(text)).second) return fail("two inlined texts named " + name);
  }
  std::string page, error;
  if (!assemble(markup, files, page, error)) return fail(error);

  for (const auto& [from, to] : replacements) {
    if (count(page, from) != 1) return fail("the page must hold '" + from + "' exactly once");
    page.replace(page.find(from), from.size(), to);
  }
  const auto policy = quiltane::page_policy::policy_for(page, connect_origin);
  if (!policy) return fail("the page's policy: " + policy.error());
  if (!page_path.empty() && !write_file(page_path, page)) return fail("cannot write " + page_path);
  if (!policy_path.empty() && !write_file(policy_path, *policy + "\n")) return fail("cannot write " + policy_path);

  std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(page.size()));
  std::size_t packed_size = packed.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                             reinterpret_cast<const std::uint8_t*>(page.data()), &packed_size, packed.data())) {
    return fail("brotli compression failed");
  }
  packed.resize(packed_size);

  std::ostringstream src;
  src << "// Generated by quiltane-page-store-gen from the page source directory. Do not edit.\n"
      << "#include \"shell/page/page_store.h\"\n\nnamespace quiltane {\nnamespace {\n"
      << "// index.html: " << page.size() << " bytes unpacked, " << packed.size() << " stored.\n"
      << "constexpr char kIndexPolicy[] = \"" << c_string_text(*policy) << "\";\n"
      << "constexpr std::uint8_t kIndexHtml[] = {";
  for (std::size_t i = 0; i < packed.size(); ++i) {
    if (i % 20 == 0) src << "\n   ";
    src << ' ' << static_cast<unsigned>(packed[i]) << ',';
  }
  src << "\n};\nconstexpr StoredFile kFiles[] = {{\"/index.html\", kIndexHtml, kIndexPolicy}};\n}  // namespace\n\n"
      << "const PageStore& embedded_page_store() {\n  static const PageStore store{kFiles};\n"
      << "  return store;\n}\n\n}  // namespace quiltane\n";

  if (!write_file(out_path, src.str())) return fail("cannot write " + out_path);
  return 0;
}
