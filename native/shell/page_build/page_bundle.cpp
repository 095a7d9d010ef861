/*
 * Joins the page's modules into one script, matching import and export lines against strict
 * one-line forms instead of parsing JavaScript. bundle_page_modules checks the directory tree,
 * then has a Bundler visit the entry. A visit loads one module, rewriting its import and export
 * lines as it reads them, and then follows its imports depth first. A module is put in the order
 * after those it imports, so the script can hold it as a constant that later modules read. The
 * first error is handed back unchanged through the std::expected results, and the script is put
 * together only after the whole visit has succeeded.
 */
#include "shell/page_build/page_bundle.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quiltane {
namespace {

namespace fs = std::filesystem;

// A lower rank is a lower layer: a module may import from its own rank or a smaller one. The
// entry's rank is above all the others, so it may import from any layer.
struct Layer {
  std::string_view name;
  int rank;
};
constexpr std::string_view kEntry = "main.js";
constexpr Layer kEntryLayer{kEntry, 4};
constexpr std::array<Layer, 4> kLayers{{{"core", 0}, {"io", 1}, {"worker", 2}, {"ui", 3}}};
constexpr std::string_view kLayerRule =
    "a module imports only its own layer and those below: core/ -> io/ -> worker/ -> ui/ -> main.js";

// The layer of a module, by its path below the root; none outside them all.
std::optional<Layer> layer_of(std::string_view path) {
  if (path == kEntry) return kEntryLayer;
  // Without a slash, find gives npos and `dir` is the whole path, which is how a file directly in
  // the root, such as "util.js", is told apart. "core/a/b.js" gives "core", however deep the file
  // lies.
  const auto dir = path.substr(0, path.find('/'));
  if (dir.size() == path.size()) return std::nullopt;
  for (const Layer& layer : kLayers) {
    if (layer.name == dir) return layer;
  }
  return std::nullopt;
}

std::string describe(std::string_view path) {
  const auto layer = layer_of(path);
  if (!layer) return std::string(path);
  if (layer->rank == kEntryLayer.rank) return std::string(path) + " (the entry)";
  return std::string(path) + " (layer " + std::string(layer->name) + ")";
}

bool is_identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }
// Letters, digits and _.
bool is_plain_char(char c) { return is_identifier_char(c) && c != '$'; }

// One line of a module, read left to right.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // The '\0' at the end matches no character the parsers look for, so take and take_identifier
  // need no bounds check of their own.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  std::size_t pos() const { return pos_; }

  // Skips spaces and tabs; true when there was at least one.
  bool skip_blanks() {
    const auto start = pos_;
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    return pos_ > start;
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Takes `word` when the text goes on with it as a whole word.
  bool take_word(std::string_view word) {
    const auto rest = text_.substr(pos_);
    // The character after the word decides: "import{" matches "import", "importer" and "import2"
    // do not. Nothing is consumed on a mismatch, so callers can try one word after another.
    if (!rest.starts_with(word) || (rest.size() > word.size() && is_identifier_char(rest[word.size()]))) return false;
    pos_ += word.size();
    return true;
  }
  // An identifier, or empty when none starts here.
  std::string take_identifier() {
    if (!is_identifier_start(peek())) return {};
    const auto start = pos_;
    while (!at_end() && is_identifier_char(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }
  // The text up to the next `quote`, which is taken too; none when the line ends first.
  std::optional<std::string> take_until(char quote) {
    const auto end = text_.find(quote, pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string taken(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return taken;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// "import" or "export" when a line starts with that word after blanks, else empty.
std::string_view module_keyword(std::string_view line) {
  // Indented lines are reported as well, so that the parsers turn them down; copied through, an
  // import would end up inside a function, where JavaScript does not allow it. The test is purely
  // textual: a line of a block comment or template string that begins with either word counts too.
  const auto start = line.find_first_not_of(" \t\f\v\r");
  if (start == std::string_view::npos) return {};
  LineReader reader(line.substr(start));
  for (const std::string_view word : {"import", "export"}) {
    if (reader.take_word(word)) return word;
  }
  return {};
}

// `name` is what the other module exports and `local` what this one calls it; they are equal when
// there is no "as".
struct ImportedName {
  std::string name;
  std::string local;
};

struct ImportLine {
  std::vector<ImportedName> names;
  std::string specifier;
};

constexpr std::string_view kImportForm = "the form is import { a, b as c } from './x.js'; on one line at column 0";

std::unexpected<std::string> import_error(std::string_view what) {
  return std::unexpected(std::string(what) + "; " + std::string(kImportForm));
}

// Expects a line for which module_keyword returned "import", so the result of taking that word is
// not checked. The line is read once from left to right, and the first departure from the form is
// the error returned.
std::expected<ImportLine, std::string> parse_import(std::string_view line) {
  LineReader reader(line);
  if (reader.skip_blanks()) return import_error("an import starts at column 0");
  reader.take_word("import");
  reader.skip_blanks();
  // Only '{' goes on; the other cases exist to name the unsupported form in the error.
  switch (reader.peek()) {
    case '{':
      break;
    case '(':
      return import_error("dynamic import() is not supported");
    case '.':
      return import_error("import.meta is not supported");
    case '*':
      return import_error("import * as is not supported");
    case '\'':
    case '"':
      return import_error("an import for its side effects alone is not supported");
    default:
      if (is_identifier_start(reader.peek())) return import_error("a default import is not supported");
      return import_error("unsupported import");
  }
  reader.take('{');
  ImportLine import;
  for (;;) {
    reader.skip_blanks();
    // Reached at the start and again after a comma, so a trailing comma is accepted: { a, } gives
    // one name. { } also leaves here, with no names, and is refused after the loop.
    if (reader.take('}')) break;
    ImportedName name{.name = reader.take_identifier(), .local = {}};
    if (name.name.empty()) {
      return import_error(reader.at_end() ? "an import is written on one line" : "a name is missing between { }");
    }
    reader.skip_blanks();
    // The name has been taken already, so an export that is itself called "as" still works: { as }
    // imports it under its own name, and { as as b } calls it b.
    if (reader.take_word("as")) {
      reader.skip_blanks();
      name.local = reader.take_identifier();
      if (name.local.empty()) return import_error("a name is missing after 'as'");
      reader.skip_blanks();
    } else {
      name.local = name.name;
    }
    import.names.push_back(std::move(name));
    if (reader.take(',')) continue;
    if (reader.take('}')) break;
    return import_error(reader.at_end() ? "an import is written on one line" : "names between { } are split by ','");
  }
  if (import.names.empty()) return import_error("an import names what it takes");
  reader.skip_blanks();
  if (!reader.take_word("from")) return import_error("'from' is missing after { }");
  reader.skip_blanks();
  const char quote = reader.peek();
  if (quote != '\'' && quote != '"') return import_error("the module's path is missing after 'from'");
  reader.take(quote);
  auto specifier = reader.take_until(quote);
  if (!specifier) return import_error("the module's path is not closed");
  reader.skip_blanks();
  if (!reader.take(';')) return import_error("an import ends with ';'");
  reader.skip_blanks();
  if (!reader.at_end()) return import_error("nothing follows an import's ';'");
  if (!specifier->starts_with("./") && !specifier->starts_with("../")) {
    return import_error("a module's path starts with ./ or ../");
  }
  // bundle_name cuts off the last three characters without looking at them, so the ending has to
  // be certain before a target gets there.
  if (!specifier->ends_with(".js")) return import_error("a module's path ends with .js");
  // The path is later written into a comment line of the bundle and into error messages; this
  // keeps quotes, blanks and line breaks out of it.
  if (!std::all_of(specifier->begin(), specifier->end(),
                   [](char c) { return is_plain_char(c) || c == '-' || c == '.' || c == '/'; })) {
    return import_error("a module's path holds only letters, digits, '_', '-', '.' and '/'");
  }
  import.specifier = std::move(*specifier);
  return import;
}

struct ExportLine {
  std::string name;
  std::size_t prefix;  // the length of "export" and the blanks after it
};

constexpr std::string_view kExportForms =
    "the forms are export function NAME(, export async function NAME(, export class NAME and export const NAME =, "
    "each on one line at column 0";

std::unexpected<std::string> export_error(std::string_view what) {
  return std::unexpected(std::string(what) + "; " + std::string(kExportForms));
}

// Checks just the start of the declaration, up to the point where its name is certain; what
// follows on the line is not examined. As with imports, the line must be one that module_keyword
// reported.
std::expected<ExportLine, std::string> parse_export(std::string_view line) {
  LineReader reader(line);
  if (reader.skip_blanks()) return export_error("an export starts at column 0");
  reader.take_word("export");
  reader.skip_blanks();
  // For "export const a = 1;" the prefix is 7, and load_module copies the line from there: "const
  // a = 1;".
  ExportLine out{.name = {}, .prefix = reader.pos()};
  enum class Kind { kFunction, kClass, kConst };
  std::optional<Kind> kind;
  if (reader.take_word("async")) {
    // "async" without "function" leaves `kind` empty and ends in the general error below.
    if (reader.skip_blanks() && reader.take_word("function")) kind = Kind::kFunction;
  } else if (reader.take_word("function")) {
    kind = Kind::kFunction;
  } else if (reader.take_word("class")) {
    kind = Kind::kClass;
  } else if (reader.take_word("const")) {
    kind = Kind::kConst;
  } else if (reader.take_word("default")) {
    return export_error("export default is not supported");
  } else if (reader.take_word("let") || reader.take_word("var")) {
    return export_error("export let and export var are not supported: the bundle has no live bindings");
  } else if (reader.peek() == '{') {
    return export_error("export { } is not supported; put export before the declaration");
  } else if (reader.peek() == '*') {
    return export_error("export * is not supported");
  }
  // The blank is required, which refuses "function*" here; "function *g(" gets further but then
  // yields no name. Destructuring, as in "const { a } =", fails on the empty name in the same way.
  if (!kind || !reader.skip_blanks()) return export_error("unsupported export");
  out.name = reader.take_identifier();
  const bool spaced = reader.skip_blanks();
  // A class name may be followed by a blank, by '{' or by the end of the line, so "class A extends
  // B {" and "class A{" both pass while "class A;" does not.
  const bool complete = kind == Kind::kFunction ? reader.take('(')
                        : kind == Kind::kConst  ? reader.take('=')
                                                : spaced || reader.at_end() || reader.peek() == '{';
  if (out.name.empty() || !complete) return export_error("unsupported export");
  return out;
}

// The path below the root that `specifier` names from the module at `from`;
// none when it leads out of the root.
std::optional<std::string> resolve(std::string_view from, std::string_view specifier) {
  // Works on the text alone, without touching the disk. From "ui/panel/a.js", "../../core/b.js"
  // joins to "ui/panel/../../core/b.js", and the two ".." remove "panel" and "ui", leaving
  // "core/b.js". Different spellings of one path come out equal, which matters because the Bundler
  // uses these strings as keys.
  const auto slash = from.rfind('/');
  const std::string joined =
      (slash == std::string_view::npos ? std::string() : std::string(from.substr(0, slash + 1))) +
      std::string(specifier);
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < joined.size();) {
    // The last part has no slash after it; min turns npos into the length, so `at` then passes the
    // end and the loop stops.
    const auto end = std::min(joined.find('/', at), joined.size());
    std::string part = joined.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(std::move(part));
    } else if (parts.empty()) {
      return std::nullopt;
    } else {
      parts.pop_back();
    }
  }
  std::string path;
  for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
  return path;
}

// The name a module's exports go by in the bundle: __m_ and its path without
// .js, every character but letters and digits made '_'.
std::string bundle_name(std::string_view path) {
  // Requires a path of at least three characters, as remove_suffix does no check. Different paths
  // can give one name, "io/a-b.js" and "io/a_b.js" for example, which Bundler::visit reports.
  path.remove_suffix(3);
  std::string name = "__m_";
  for (const char c : path) name += is_plain_char(c) ? c : '_';
  return name;
}

std::string line_label(std::string_view path, std::size_t line) {
  return std::string(path) + ":" + std::to_string(line) + ": ";
}

// A module after loading. Line numbers are kept with the imports and exports because the checks
// that need other modules come later, in the Bundler, and still have to point at the source line.
struct Module {
  struct Import {
    std::size_t line;
    ImportLine what;
    // The resolved path below the root, which is also the module's key in the Bundler's maps.
    std::string target;
  };
  struct Export {
    std::size_t line;
    std::string name;
  };
  std::string body;  // the lines as they go into the bundle
  std::vector<Import> imports;
  std::vector<Export> exports;
};

// Folds ASCII letters only and ignores the locale, so the bytes of UTF-8 characters stay as they
// are.
std::string lower(std::string_view text) {
  std::string folded(text);
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return folded;
}

// An import line as the bundle holds it: const { a, b: c } = __m_core_x;
std::string rewrite_import(const ImportLine& import, const std::string& target) {
  std::string names;
  // Destructuring renames with ':' where an import uses "as". The constant takes the value once,
  // whereas an ES import follows the exporter's variable; this is why parse_export refuses let and
  // var.
  for (const auto& [name, local] : import.names) {
    names += (names.empty() ? "" : ", ") + name + (name == local ? "" : ": " + local);
  }
  return "const { " + names + " } = " + bundle_name(target) + ";";
}

// The module at `path` below `root`, its import and export lines parsed and
// rewritten for the bundle.
std::expected<Module, std::string> load_module(const fs::path& root, const std::string& path) {
  // Binary mode leaves the line endings as they are in the file, which copying lines byte for byte
  // depends on.
  std::ifstream in(root / path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot be read");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::unexpected(path + ": cannot be read");

  Module module;
  std::map<std::string, std::size_t> imported;  // local name -> its line
  std::map<std::string, std::size_t> exported;
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    ++number;
    const auto eol = text.find('\n', at);
    const auto next = eol == std::string::npos ? text.size() : eol + 1;
    auto end = eol == std::string::npos ? text.size() : eol;
    // Takes the '\r' out of the line and leaves it to `ending`, so the parsers do not see it as
    // trailing text: "a\r\nb" gives "a" with "\r\n", then "b" with no ending.
    if (end > at && text[end - 1] == '\r') --end;
    const std::string_view line(text.data() + at, end - at);
    const std::string_view ending(text.data() + end, next - end);  // "\n", "\r\n" or none
    at = next;
    const std::string label = line_label(path, number);

    // HTML ends a script element at this text in any letter case, even inside a JavaScript string
    // or comment, so every line is checked before its kind is known.
    if (lower(line).find("</script") != std::string::npos) {
      return std::unexpected(label + "holds </script, which would end the page's <script> element");
    }
    const std::string_view keyword = module_keyword(line);
    if (keyword == "import") {
      auto import = parse_import(line);
      if (!import) return std::unexpected(label + import.error());
      auto target = resolve(path, import->specifier);
      if (!target) return std::unexpected(label + import->specifier + " leads out of the module root");
      for (const auto& name : import->names) {
        // Keyed by the local name, because two constants of one name in a scope are a syntax
        // error. Taking one export twice under different local names is allowed.
        if (const auto [first, fresh] = imported.emplace(name.local, number); !fresh) {
          return std::unexpected(label + "imports the name " + name.local + " again (line " +
                                 std::to_string(first->second) + " imported it)");
        }
      }
      // The rewritten line must be built before `import` and `target` are moved from below. One
      // line replaces one line, so the lines of the body match those of the file.
      module.body += rewrite_import(*import, *target);
      module.body += ending;
      module.imports.push_back({.line = number, .what = std::move(*import), .target = std::move(*target)});
    } else if (keyword == "export") {
      auto exported_line = parse_export(line);
      if (!exported_line) return std::unexpected(label + exported_line.error());
      if (const auto [first, fresh] = exported.emplace(exported_line->name, number); !fresh) {
        return std::unexpected(label + "exports " + exported_line->name + " again (line " +
                               std::to_string(first->second) + " exported it)");
      }
      module.body += line.substr(exported_line->prefix);
      module.body += ending;
      module.exports.push_back({.line = number, .name = std::move(exported_line->name)});
    } else {
      module.body += line;
      module.body += ending;
    }
  }
  // Without the final newline, a module ending in a // comment would swallow the text that
  // bundle() puts after the body.
  if (!module.body.empty() && !module.body.ends_with('\n')) module.body += '\n';
  return module;
}

// Every .js file below the root must be in a layer, imported or not.
std::expected<void, std::string> check_tree(const fs::path& root) {
  std::vector<std::string> outside;
  std::error_code error;
  // The error_code forms report a failure through `error` instead of throwing; it ends the loop
  // and is reported below.
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    std::error_code unreadable;
    if (it->path().extension() != ".js" || !it->is_regular_file(unreadable)) continue;
    // Relative to the root and with '/' between the parts, the form layer_of expects.
    std::string path = it->path().lexically_relative(root).generic_string();
    if (!layer_of(path)) outside.push_back(std::move(path));
  }
  if (error) return std::unexpected(root.string() + ": cannot be listed: " + error.message());
  if (outside.empty()) return {};
  // Directory order is unspecified; sorting makes the same tree report the same file each time.
  std::sort(outside.begin(), outside.end());
  return std::unexpected(outside.front() +
                         ": not in a layer; modules live in core/, io/, worker/ and ui/, and main.js is the entry");
}

// Walks the import graph by mutual recursion: visit loads a module and calls follow for its
// imports, and follow calls visit for targets not loaded yet. An error returns without unwinding
// chain_, so a Bundler is not to be used again after one.
class Bundler {
 public:
  explicit Bundler(fs::path root) : root_(std::move(root)) {}

  // Loads the module at `path` and, first, every module it imports.
  std::expected<void, std::string> visit(const std::string& path) {
    // The path must not have been loaded before; follow makes sure of that for imports, and the
    // entry is visited once.
    auto loaded = load_module(root_, path);
    if (!loaded) return std::unexpected(loaded.error());
    if (path == kEntry && !loaded->exports.empty()) {
      return std::unexpected(line_label(path, loaded->exports.front().line) +
                             "the entry exports nothing, as nothing imports it");
    }
    if (path != kEntry) {
      if (const auto [other, fresh] = names_.emplace(bundle_name(path), path); !fresh) {
        return std::unexpected(path + ": goes by " + other->first + " in the bundle, as " + other->second +
                               " does; rename one of them");
      }
    }
    // The reference stays valid while the recursive visits below add more modules, because
    // std::map does not move its elements. A vector here would leave it dangling.
    const Module& module = modules_.emplace(path, std::move(*loaded)).first->second;
    // On the chain before its imports are followed, so that an import leading back to this module
    // is recognised as a cycle.
    chain_.push_back(path);
    for (const auto& import : module.imports) {
      if (auto followed = follow(path, import); !followed) return followed;
    }
    chain_.pop_back();
    // Added after its imports: if main.js imports ui/a.js and core/b.js, and ui/a.js imports
    // core/b.js too, the order is core/b.js, ui/a.js, main.js.
    order_.push_back(path);
    return {};
  }

  std::string bundle() const {
    // The outer function keeps the __m_ constants out of the page's global scope. 'use strict' has
    // to be its first statement to take effect, and then covers the functions inside, matching ES
    // modules, which are strict by definition.
    std::string out = "(() => {\n'use strict';\n";
    for (const auto& path : order_) {
      const Module& module = modules_.at(path);
      out += "// " + path + "\n";
      // A function per module gives it a scope of its own, so two modules may use the same
      // top-level name. The entry's result is not needed, so it gets no constant and no return.
      out += path == kEntry ? "(() => {\n" : "const " + bundle_name(path) + " = (() => {\n";
      out += module.body;
      if (path != kEntry) {
        std::string names;
        for (const auto& exported : module.exports) names += (names.empty() ? "" : ", ") + exported.name;
        out += "return { " + names + " };\n";
      }
      out += "})();\n";
    }
    out += "})();\n";
    return out;
  }

 private:
  // One import of the module at `from`: the layer rule, cycles, the file, and the names it takes.
  std::expected<void, std::string> follow(const std::string& from, const Module::Import& import) {
    const std::string label = line_label(from, import.line);
    const std::string& target = import.target;
    // Comes before the layer test, which would let it through to a misleading message, since
    // layer_of gives the entry a rank.
    if (target == kEntry) return std::unexpected(label + "imports main.js, the entry, which nothing imports");
    const auto layer = layer_of(target);
    if (!layer) return std::unexpected(label + "imports " + target + ", which is not in a layer");
    // `from` is either the entry or a target that already passed the layer test, so the fallback
    // does not come into play.
    if (layer->rank > layer_of(from).value_or(kEntryLayer).rank) {
      return std::unexpected(label + describe(from) + " imports " + describe(target) + ", a layer above it; " +
                             std::string(kLayerRule));
    }
    // Must come before the modules_ test: a module still being loaded is already in modules_ and
    // would pass for finished. The message starts at the repeated module, so with main.js, ui/a.js
    // and ui/b.js on the chain, b importing a gives "ui/a.js -> ui/b.js -> ui/a.js".
    if (const auto on = std::find(chain_.begin(), chain_.end(), target); on != chain_.end()) {
      std::string cycle;
      for (auto it = on; it != chain_.end(); ++it) cycle += *it + " -> ";
      return std::unexpected(label + "import cycle: " + cycle + target);
    }
    if (!modules_.contains(target)) {
      std::error_code error;
      // load_module would fail on a missing file as well, but testing here lets the error name the
      // importing line.
      if (!fs::is_regular_file(root_ / target, error)) {
        return std::unexpected(label + "imports " + import.what.specifier + ", but " + target + " does not exist");
      }
      if (auto visited = visit(target); !visited) return visited;
    }
    const auto& exports = modules_.at(target).exports;
    const auto& names = import.what.names;
    // Compares the exported names, not the local ones, and reports the first missing one in the
    // order they were written.
    const auto missing = std::find_if(names.begin(), names.end(), [&exports](const ImportedName& name) {
      return std::none_of(exports.begin(), exports.end(), [&name](const auto& e) { return e.name == name.name; });
    });
    if (missing == names.end()) return {};
    return std::unexpected(label + "imports " + missing->name + " from " + target + ", which does not export it");
  }

  fs::path root_;
  std::map<std::string, Module> modules_;     // every module loaded, by path
  std::map<std::string, std::string> names_;  // bundle name -> module path
  std::vector<std::string> chain_;            // the modules being loaded, from the entry down
  std::vector<std::string> order_;            // the modules loaded, in dependency order
};

}  // namespace

std::expected<std::string, std::string> bundle_page_modules(const std::filesystem::path& entry) {
  const std::string name = entry.filename().string();
  if (name != kEntry) return std::unexpected(name + ": the entry is main.js at the module root");
  // For a bare "main.js" the parent path is empty, which cannot be listed as a directory, so "."
  // stands in for it.
  const fs::path root = entry.parent_path().empty() ? fs::path(".") : entry.parent_path();
  // Runs before any module is read, so a stray .js file is an error even when nothing imports it.
  if (auto checked = check_tree(root); !checked) return std::unexpected(checked.error());
  Bundler bundler(root);
  if (auto visited = bundler.visit(std::string(kEntry)); !visited) return std::unexpected(visited.error());
  return bundler.bundle();
}

}  // namespace quiltane
