#pragma once
// A command-line flag parser in the usual style: "-name" or "--name", a value as name=value
// or as the next argument, boolean flags without a value or with "=true"/"=false", parsing
// stops at the first argument that is not a flag (or after "--").

#include <cstdint>
#include <string>
#include <vector>

namespace varnok {

class FlagSet {
public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void text(std::string name, std::string* out, std::string help);
  void flag(std::string name, bool* out, std::string help);
  void uint32(std::string name, std::uint32_t* out, std::string help);

  enum class Outcome { Ok, Help, Error };
  // Parses the arguments after the program name. On Help and Error the complaint (if any)
  // and the option list have been written to `diag`.
  Outcome parse(const std::vector<std::string>& args, std::string& diag);

  std::string usage() const; // "Usage of <program>:" and the option list
  const std::vector<std::string>& rest() const { return rest_; }

private:
  enum class Kind { Text, Bool, Uint32 };
  struct Def {
    std::string name;
    Kind kind;
    void* out;
    std::string help;
    std::string defaultText;
  };
  const Def* find(const std::string& name) const;
  bool set(const Def& d, const std::string& value, std::string& err);

  std::string program_;
  std::vector<Def> defs_;
  std::vector<std::string> rest_;
};

} // namespace varnok
