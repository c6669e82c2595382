// Command-line flags with the rules of Go's flag package (one or two dashes, -x=value,
// the next argument as a string flag's value, stop at the first non-flag or after
// "--", -h/-help usage), optionally also written Windows' way (/name, /?) and with
// stray arguments refused, and the process-wide parsed set that later steps look up
// by name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"

namespace base::flag {

// One defined flag. Value() is its current text ("true"/"false" for a boolean).
//
//   if (const base::flag::Flag* f = base::flag::CommandLine().Lookup("fresh"))
//     if (!f->Value().empty()) commit(f->Value());
class Flag {
 public:
  enum class Type { Bool, String };

  const std::string& Name() const { return name_; }
  const std::string& Usage() const { return usage_; }
  const std::string& DefValue() const { return defValue_; }
  Type Kind() const { return type_; }
  std::string Value() const;

 private:
  friend class FlagSet;
  std::string name_;
  std::string usage_;
  std::string defValue_;
  Type type_ = Type::Bool;
  std::shared_ptr<bool> b_;
  std::shared_ptr<std::string> s_;
};

// How Parse ended. Help and Error have already printed their text (and the usage)
// to the output writer; a program exits 0 after Help and 2 after Error.
enum class ParseStatus { Ok, Help, Error };

// A set of flags, defined once and parsed once.
//
//   base::flag::FlagSet fs("kestrova-setup.exe");
//   const bool& quiet = fs.Bool("quiet", false, "suppress output");
//   switch (fs.Parse(args, *base::Stderr())) { ... }
//
// Defining a name twice is a programming error (std::logic_error). The set is not
// synchronised: define and parse before other tasks start, read afterwards.
class FlagSet {
 public:
  explicit FlagSet(std::string name = "");

  // The returned references stay valid for the set's lifetime.
  const bool& Bool(const std::string& name, bool def, const std::string& usage);
  const std::string& String(const std::string& name, const std::string& def, const std::string& usage);

  // Also reads "/name" (and "/name=value") as "-name" for the defined names and for
  // the help names, and "/?" as "-h": the way Windows' own programs and deployment
  // tools write switches. A slash argument naming nothing defined is an unknown flag.
  void AcceptSlashFlags() { slash_ = true; }
  // Refuses an argument that is not a flag before a bare "--" ("unexpected argument
  // %q") instead of ending the flags there, so a mistyped switch never turns into a
  // run with defaults.
  void RefuseArguments() { strict_ = true; }

  // Parses arguments (the program name not included). On failure the error line
  // (e.g. "flag provided but not defined: -bogus") and the usage go to out.
  ParseStatus Parse(const std::vector<std::string>& args, Writer& out);

  // The flag with this name, or null when none is defined.
  const Flag* Lookup(const std::string& name) const;
  // Whether the flag was set on the command line.
  bool IsSet(const std::string& name) const;
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  bool Parsed() const { return parsed_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // "Usage of NAME:" and the flags in lexical order, each as "  -name[ string]" with
  // its help text on the next line after four spaces and a tab.
  std::string UsageText() const;

 private:
  Flag& define(const std::string& name, const std::string& usage);
  // One argument (and possibly its value); false when flags end here.
  bool parseOne(std::string* err, bool* help);

  std::string name_;
  std::map<std::string, Flag> formal_;
  std::map<std::string, bool> actual_;
  std::vector<std::string> rest_;
  bool parsed_ = false;
  bool slash_ = false;
  bool strict_ = false;
  bool terminated_ = false;  // a bare "--" ended the flags
};

// The process's command-line flag set (the program defines its flags on it; later
// steps look them up by name).
FlagSet& CommandLine();

// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBool(const std::string& s, bool* out);

}  // namespace base::flag
