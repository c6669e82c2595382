// Command-line flag parsing with Go's flag-package rules and usage layout.
#include "base/flags.h"

#include <stdexcept>

#include "base/fmt.h"

namespace base::flag {

// Defines flags, parses arguments against them and renders the usage text. Bool and String
// register a flag and return a reference into storage the flag shares, so a value stored later by
// Parse shows through that reference. Parse copies the arguments into rest_ and calls parseOne
// until it reports a stop; each call consumes from the front, so what remains in rest_ is the
// positional arguments. Flags must be defined before Parse, since an undefined name is an error.
std::string Flag::Value() const {
  if (type_ == Type::Bool) return *b_ ? "true" : "false";
  return *s_;
}

// On unknown text, including the empty string, *out is left untouched.
bool ParseBool(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

Flag& FlagSet::define(const std::string& name, const std::string& usage) {
  if (formal_.count(name)) throw std::logic_error(Sprintf("%s flag redefined: %s", name_, name));
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::logic_error(Sprintf("flag %q begins with -", name));
  }
  // A std::map never moves its elements, so this reference and the pointers from Lookup survive
  // later definitions.
  Flag& f = formal_[name];
  f.name_ = name;
  f.usage_ = usage;
  return f;
}

const bool& FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& f = define(name, usage);
  f.type_ = Flag::Type::Bool;
  f.b_ = std::make_shared<bool>(def);
  f.defValue_ = def ? "true" : "false";
  return *f.b_;
}

const std::string& FlagSet::String(const std::string& name, const std::string& def,
                                   const std::string& usage) {
  Flag& f = define(name, usage);
  f.type_ = Flag::Type::String;
  f.s_ = std::make_shared<std::string>(def);
  f.defValue_ = def;
  return *f.s_;
}

const Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

bool FlagSet::IsSet(const std::string& name) const { return actual_.count(name) > 0; }

std::string FlagSet::UsageText() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : formal_) {  // std::map: lexical order
    std::string line = "  -" + name;
    if (f.type_ == Flag::Type::String) line += " string";
    // A one-letter boolean keeps its help on the same line, as Go prints it.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string usage;
    // Continuation lines of a multi-line help text get the same indent as the first one.
    for (char c : f.usage_) {
      usage += c;
      if (c == '\n') usage += "    \t";
    }
    line += usage;
    // A default of false or the empty string is left out of the usage text.
    bool zero = f.type_ == Flag::Type::Bool ? f.defValue_ == "false" : f.defValue_.empty();
    if (!zero) {
      line += f.type_ == Flag::Type::String ? Sprintf(" (default %q)", f.defValue_)
                                            : " (default " + f.defValue_ + ")";
    }
    out += line + "\n";
  }
  return out;
}

// Returns true after storing one flag. False covers three outcomes that Parse tells apart: *help
// set, *err filled, or neither, which means the flags ended normally.
bool FlagSet::parseOne(std::string* err, bool* help) {
  if (rest_.empty()) return false;
  std::string s = rest_.front();
  if (slash_ && s.size() >= 2 && s[0] == '/') {
    // For "/name=value" the '=' is at index 5, so 4 characters are taken after the slash, giving
    // "name".
    std::string name = s.substr(1, s.find('=') == std::string::npos ? std::string::npos : s.find('=') - 1);
    if (name == "?") {
      rest_.erase(rest_.begin());
      *help = true;
      return false;
    }
    // Checked here, before the slash is rewritten, so that the message shows the argument with its
    // slash.
    if (!formal_.count(name) && name != "h" && name != "help") {
      *err = "flag provided but not defined: " + s.substr(0, 1 + name.size());
      return false;
    }
    // Only the local copy changes; from here on a slash flag takes the same path as a dashed one.
    s[0] = '-';
  }
  // A lone "-" or a plain word ends the flags and stays in rest_ as a positional argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      rest_.erase(rest_.begin());
      terminated_ = true;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = "bad flag syntax: " + s;
    return false;
  }
  // The flag must be removed before its value is read, because a string flag then takes the new
  // front of rest_.
  rest_.erase(rest_.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first '=' only, so "-x=a=b" gives name "x" and value "a=b".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only for undefined names, so a program that defines its own "h" or "help" flag gets
    // that flag instead.
    if (name == "help" || name == "h") {
      *help = true;
      return false;
    }
    *err = "flag provided but not defined: -" + name;
    return false;
  }
  Flag& f = it->second;
  if (f.type_ == Flag::Type::Bool) {
    // A boolean never takes the next argument: in "-quiet false" the word "false" stays in rest_.
    // "-quiet=" has an empty value and is a parse error.
    if (hasValue) {
      bool v = false;
      if (!ParseBool(value, &v)) {
        *err = Sprintf("invalid boolean value %q for -%s: parse error", value, name);
        return false;
      }
      *f.b_ = v;
    } else {
      *f.b_ = true;
    }
  } else {
    // The next argument is taken even when it starts with '-'. "-name=" counts as having a value,
    // the empty string, and takes nothing more.
    if (!hasValue && !rest_.empty()) {
      hasValue = true;
      value = rest_.front();
      rest_.erase(rest_.begin());
    }
    if (!hasValue) {
      *err = "flag needs an argument: -" + name;
      return false;
    }
    *f.s_ = value;
  }
  actual_[name] = true;
  return true;
}

ParseStatus FlagSet::Parse(const std::vector<std::string>& args, Writer& out) {
  parsed_ = true;
  rest_ = args;
  terminated_ = false;
  for (;;) {
    std::string err;
    bool help = false;
    if (parseOne(&err, &help)) continue;
    // Results of writing to out are dropped, so the returned status does not depend on whether the
    // text could be printed.
    if (help) {
      out.Write(UsageText()).error().ignore();
      return ParseStatus::Help;
    }
    if (!err.empty()) {
      out.Write(err + "\n" + UsageText()).error().ignore();
      return ParseStatus::Error;
    }
    // After a bare "--" the remaining arguments are deliberate, so strict mode lets them through.
    if (strict_ && !terminated_ && !rest_.empty()) {
      out.Write(Sprintf("unexpected argument %q\n", rest_.front()) + UsageText()).error().ignore();
      return ParseStatus::Error;
    }
    return ParseStatus::Ok;
  }
}

FlagSet& CommandLine() {
  static FlagSet* set = new FlagSet();  // never destroyed: read by tasks until exit
  return *set;
}

}  // namespace base::flag
