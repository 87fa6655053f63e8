#include "cmdline.h"

#include <algorithm>

namespace hdrforge {

void parser::add(const std::string& name, char short_name, const std::string& desc) {
  define(std::make_unique<option_without_value>(name, short_name, desc));
}

void parser::define(std::unique_ptr<option_base> opt) {
  if (options_.count(opt->name())) throw cmdline_error("multiple definition: " + opt->name());
  ordered_.push_back(opt.get());
  const std::string name = opt->name();
  options_[name] = std::move(opt);
}

bool parser::exist(const std::string& name) const {
  auto it = options_.find(name);
  if (it == options_.end()) throw cmdline_error("there is no flag: --" + name);
  return it->second->has_set();
}

bool parser::set_option(const std::string& name) {
  auto it = options_.find(name);
  if (it == options_.end()) {
    errors_.push_back("undefined option: --" + name);
    return false;
  }
  if (!it->second->set()) {
    errors_.push_back("option needs value: --" + name);
    return false;
  }
  return true;
}

bool parser::set_option(const std::string& name, const std::string& value) {
  auto it = options_.find(name);
  if (it == options_.end()) {
    errors_.push_back("undefined option: --" + name);
    return false;
  }
  if (!it->second->set(value)) {
    errors_.push_back("option value is invalid: --" + name + "=" + value);
    return false;
  }
  return true;
}

bool parser::parse(int argc, const char* const argv[]) {
  if (!options_.count("help")) add("help", '?', "print this message");

  errors_.clear();
  others_.clear();

  if (argc < 1) {
    errors_.push_back("argument number must be longer than 0");
    return false;
  }
  if (prog_name_.empty()) prog_name_ = argv[0];

  // Short letter -> long name. A letter defined twice ends parsing at once.
  std::map<char, std::string> lookup;
  for (const option_base* opt : ordered_) {
    const char c = opt->short_name();
    if (c == 0) continue;
    if (lookup.count(c)) {
      errors_.push_back(std::string("short option '") + c + "' is ambiguous");
      return false;
    }
    lookup[c] = opt->name();
  }

  // Arguments longer than the parser's argument buffer are reported and skipped.
  auto usable = [&](int i) {
    if (std::string(argv[i]).size() <= CMDLINE_MAX_ARG_LEN) return true;
    errors_.push_back("argument " + std::to_string(i) + " is longer than " +
                      std::to_string(CMDLINE_MAX_ARG_LEN) + " bytes");
    return false;
  };

  for (int i = 1; i < argc; ++i) {
    if (!usable(i)) continue;
    const std::string arg = argv[i];

    if (arg.compare(0, 2, "--") == 0) {
      const size_t eq = arg.find('=', 2);
      if (eq != std::string::npos) {
        set_option(arg.substr(2, eq - 2), arg.substr(eq + 1));
        continue;
      }
      const std::string name = arg.substr(2);
      auto it = options_.find(name);
      if (it == options_.end()) {
        errors_.push_back("undefined option: --" + name);
        continue;
      }
      if (it->second->has_value()) {
        if (i + 1 >= argc) {
          errors_.push_back("option needs value: --" + name);
          continue;
        }
        ++i;
        if (usable(i)) set_option(name, argv[i]);
      } else {
        set_option(name);
      }
      continue;
    }

    if (arg.empty() || arg[0] != '-') {
      others_.push_back(arg);
      continue;
    }
    if (arg == "-") continue;

    // Grouped short options: every letter but the last is a flag.
    for (size_t j = 1; j < arg.size(); ++j) {
      const char letter = arg[j];
      auto it = lookup.find(letter);
      if (it == lookup.end()) {
        errors_.push_back(std::string("undefined short option: -") + letter);
        continue;
      }
      const bool last = j + 1 == arg.size();
      if (last && options_[it->second]->has_value() && i + 1 < argc) {
        ++i;
        if (usable(i)) set_option(it->second, argv[i]);
      } else {
        set_option(it->second);
      }
    }
  }

  for (const option_base* opt : ordered_)
    if (!opt->valid()) errors_.push_back("need option: --" + opt->name());

  return errors_.empty();
}

std::string parser::usage() const {
  std::ostringstream oss;
  oss << "usage: " << prog_name_ << " ";
  for (const option_base* opt : ordered_)
    if (opt->must()) oss << opt->short_description() << " ";
  oss << "[options] ... " << footer_ << "\n";
  oss << "options:\n";

  size_t width = 0;
  for (const option_base* opt : ordered_) width = std::max(width, opt->name().size());
  width += 4;

  for (const option_base* opt : ordered_) {
    if (opt->short_name())
      oss << "  -" << opt->short_name() << ", ";
    else
      oss << "      ";
    oss << "--" << opt->name();
    for (size_t k = opt->name().size(); k < width; ++k) oss << ' ';
    oss << opt->description() << "\n";
  }
  return oss.str();
}

}  // namespace hdrforge
