#pragma once
// GoogleTest prints a NavigationVerdict by its name in failure messages.
#include <ostream>

#include "shell/guards/navigation_rule.h"

namespace quiltane {

inline void PrintTo(NavigationVerdict verdict, std::ostream* out) {
  switch (verdict) {
    case NavigationVerdict::Allow:
      *out << "allow";
      return;
    case NavigationVerdict::Refuse:
      *out << "refuse";
      return;
    case NavigationVerdict::OpenInBrowser:
      *out << "open in browser";
      return;
  }
  *out << "?";
}

}  // namespace quiltane
