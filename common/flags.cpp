/*
 * Parses command-line options against registered definitions, each holding a name, a kind, a typed
 * output pointer and the default text captured at registration. parse walks the arguments, looks
 * each option up with find, converts its value through set into the caller's variable, and stores
 * the arguments after the options in rest_; errors and help return the usage text through diag.
 * Definitions must be registered before parse, and their output variables must outlive the
 * FlagSet, since only pointers are kept.
 */
#include "common/flags.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace varnok {

void FlagSet::text(std::string name, std::string* out, std::string help) {
  // The current value of *out is captured here as the default text that usage shows.
  defs_.push_back({std::move(name), Kind::Text, out, std::move(help), *out});
}

void FlagSet::flag(std::string name, bool* out, std::string help) {
  defs_.push_back({std::move(name), Kind::Bool, out, std::move(help), *out ? "true" : "false"});
}

void FlagSet::uint32(std::string name, std::uint32_t* out, std::string help) {
  defs_.push_back({std::move(name), Kind::Uint32, out, std::move(help), std::to_string(*out)});
}

const FlagSet::Def* FlagSet::find(const std::string& name) const {
  // Linear scan; with duplicate names the first definition wins.
  for (const auto& d : defs_)
    if (d.name == name) return &d;
  return nullptr;
}

namespace {
// Unsigned integer with the usual base prefixes: 0x, 0o, 0b, or a leading 0 for octal.
bool parseUint32(const std::string& s, std::uint32_t& out) {
  std::string_view v = s;
  int base = 10;
  // The prefix chooses the base: "0x1F" is 31, "0o17" and "017" are 15, "0b101" is 5; a lone "0"
  // stays decimal.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
    base = 16, v.remove_prefix(2);
  else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O'))
    base = 8, v.remove_prefix(2);
  else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B'))
    base = 2, v.remove_prefix(2);
  else if (v.size() > 1 && v[0] == '0')
    base = 8, v.remove_prefix(1);
  // Any sign is rejected, including one after a prefix, such as "0x+1".
  if (v.empty() || v[0] == '+' || v[0] == '-') return false;
  std::uint64_t x = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x, base);
  // The whole text must be digits of the base: "08" fails because 8 is not an octal digit.
  if (ec != std::errc() || p != v.data() + v.size()) return false;
  if (x > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(x);
  return true;
}

bool parseBool(const std::string& s, bool& out) {
  // Only these exact spellings are accepted; "yes" or "TrUe" fail.
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* y : yes)
    if (s == y) return out = true, true;
  for (auto* n : no)
    if (s == n) return out = false, true;
  return false;
}
} // namespace

bool FlagSet::set(const Def& d, const std::string& value, std::string& err) {
  switch (d.kind) {
  case Kind::Text: *static_cast<std::string*>(d.out) = value; return true;
  case Kind::Bool:
    if (parseBool(value, *static_cast<bool*>(d.out))) return true;
    err = "invalid boolean value \"" + value + "\" for -" + d.name + ": parse error";
    return false;
  case Kind::Uint32:
    if (parseUint32(value, *static_cast<std::uint32_t*>(d.out))) return true;
    err = "invalid value \"" + value + "\" for flag -" + d.name + ": parse error";
    return false;
  }
  return false;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& diag) {
  rest_.clear();
  std::size_t i = 0;
  auto complain = [&](const std::string& msg) {
    diag = msg + "\n" + usage();
    return Outcome::Error;
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    // The first argument that is not an option, including a lone "-", ends option parsing and
    // starts rest_.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) { // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Three dashes or an empty name before "=" are syntax errors.
    if (name.empty() || name[0] == '-' || name[0] == '=') return complain("bad flag syntax: " + a);
    ++i;
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Def* d = find(name);
    if (!d) {
      // -h and -help print usage only when no definition of that name exists.
      if (name == "h" || name == "help") {
        diag = usage();
        return Outcome::Help;
      }
      return complain("flag provided but not defined: -" + name);
    }
    std::string err;
    if (d->kind == Kind::Bool) {
      // A bool option never takes the next argument: "-v false" sets v to true and leaves "false"
      // in rest_.
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i >= args.size()) return complain("flag needs an argument: -" + name);
      // Other kinds take the next argument when no "=" form was used, even if it starts with a
      // dash.
      value = args[i++];
    }
    if (!set(*d, value, err)) return complain(err);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  std::vector<const Def*> sorted;
  for (const auto& d : defs_) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Def* d : sorted) {
    out += "  -" + d->name;
    if (d->kind == Kind::Text) out += " string";
    if (d->kind == Kind::Uint32) out += " uint";
    out += "\n    \t" + d->help;
    // Empty, "false" and "0" defaults count as zero values and are not shown.
    bool zero = d->defaultText.empty() || d->defaultText == "false" || d->defaultText == "0";
    if (!zero) {
      if (d->kind == Kind::Text)
        out += " (default \"" + d->defaultText + "\")";
      else
        out += " (default " + d->defaultText + ")";
    }
    out += "\n";
  }
  return out;
}

} // namespace varnok
