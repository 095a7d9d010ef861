// Build step: assembles the page from its sources and compresses it with Brotli
// into a generated C++ source that defines the embedded page store.
//
//   quiltane-page-store-gen OUT.cpp INDEX.html [--inline FILE]... [--replace FROM=TO]...
//
// The markup INDEX.html holds one line `<!-- @inline NAME -->` for each
// --inline FILE (NAME being FILE's name without its directory), between the
// opening and closing tag of its <style> or <script> element. That line is
// replaced by FILE's bytes as they are, so the served page stays one
// self-contained document. A placeholder without its file, a file without its
// placeholder, or an inlined text that would close its element early is an
// error.
//
// Each --replace swaps a literal of the assembled page (a production address)
// for a build-time value; a literal that does not occur exactly once is an
// error, so a renamed constant cannot silently keep pointing at production.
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
        error = "the markup names " + name + ", which is not an --inline file";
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
  if (argc < 3) return fail("usage: OUT.cpp INDEX.html [--inline FILE]... [--replace FROM=TO]...");
  const std::string out_path = argv[1];
  std::string markup;
  if (!read_file(argv[2], markup)) return fail(std::string("cannot read ") + argv[2]);

  int i = 3;
  std::map<std::string, InlineFile> files;
  for (; i + 1 < argc && std::string(argv[i]) == "--inline"; i += 2) {
    const std::string path = argv[i + 1];
    const std::string name = path.substr(path.find_last_of('/') + 1);
    InlineFile file;
    if (!read_file(path, file.text)) return fail("cannot read " + path);
    // Inside <style> or <script> only the element's closing tag ends the text.
    const std::string folded = lower(file.text);
    if (folded.find("</style") != std::string::npos || folded.find("</script") != std::string::npos) {
      return fail(name + " holds a closing </style or </script tag");
    }
    if (!files.emplace(name, std::move(file)).second) return fail("two --inline files named " + name);
  }
  std::string page, error;
  if (!assemble(markup, files, page, error)) return fail(error);

  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg != "--replace" || i + 1 >= argc) return fail("unexpected argument " + arg);
    const std::string pair = argv[++i];
    const auto eq = pair.find('=');
    if (eq == std::string::npos) return fail("--replace needs FROM=TO");
    const std::string from = pair.substr(0, eq), to = pair.substr(eq + 1);
    if (count(page, from) != 1) return fail("the page must hold '" + from + "' exactly once");
    page.replace(page.find(from), from.size(), to);
  }

  std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(page.size()));
  std::size_t packed_size = packed.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                             reinterpret_cast<const std::uint8_t*>(page.data()), &packed_size, packed.data())) {
    return fail("brotli compression failed");
  }
  packed.resize(packed_size);

  std::ostringstream src;
  src << "// Generated by quiltane-page-store-gen from the page source directory. Do not edit.\n"
      << "#include \"shell/page_store.h\"\n\nnamespace quiltane {\nnamespace {\n"
      << "// index.html: " << page.size() << " bytes unpacked, " << packed.size() << " stored.\n"
      << "constexpr std::uint8_t kIndexHtml[] = {";
  for (std::size_t i = 0; i < packed.size(); ++i) {
    if (i % 20 == 0) src << "\n   ";
    src << ' ' << static_cast<unsigned>(packed[i]) << ',';
  }
  src << "\n};\nconstexpr StoredFile kFiles[] = {{\"/index.html\", kIndexHtml}};\n}  // namespace\n\n"
      << "const PageStore& embedded_page_store() {\n  static const PageStore store{kFiles};\n"
      << "  return store;\n}\n\n}  // namespace quiltane\n";

  const std::string tmp = out_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << src.str();
    if (!out) return fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), out_path.c_str()) != 0) return fail("cannot write " + out_path);
  return 0;
}
