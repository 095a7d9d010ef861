#pragma once
// The page's module flattener: turns the page's ES modules into the one
// script that the build inlines into index.html.
//
// The module root is the entry's directory, and the entry is its main.js.
// Every module sits in a layer, by its path below the root:
//
//   core/**  0   io/**  1   worker/**  2   ui/**  3   main.js  4 (the entry)
//
// A module imports only modules of its own layer or a lower one; nothing
// imports main.js; a .js file anywhere else below the root is not in a layer.
//
// The modules keep to a few forms, each one line starting at column 0:
//
//   import { a, b as c } from './x.js';      (or '../layer/x.js'; ' or ")
//   export function NAME(    export async function NAME(
//   export class NAME        export const NAME =
//
// Any other line that starts, after blanks, with the word import or export is
// an error, and so are an import cycle, a missing file, a name its module
// does not export, one local name imported twice, and "</script" anywhere.
//
// The bundle is one function scope, holding one per module in dependency
// order (depth first from the entry, in import order, each module once):
//
//   (() => {
//   'use strict';
//   // core/text.js
//   const __m_core_text = (() => {
//   ...the module's lines...
//   return { exported, names };
//   })();
//   // main.js
//   (() => {
//   ...
//   })();
//   })();
//
// An import line becomes `const { a, b: c } = __m_core_x;` and an export line
// loses its `export ` prefix; every other line is copied byte for byte, so a
// line of the bundle reads as the line of its module.
#include <expected>
#include <filesystem>
#include <string>

namespace quiltane {

// The bundle of `entry` and every module it imports, transitively; or the
// first error found, as "FILE:LINE: reason" or "FILE: reason", FILE relative
// to the module root. The same files give the same bytes.
std::expected<std::string, std::string> bundle_page_modules(const std::filesystem::path& entry);

}  // namespace quiltane
