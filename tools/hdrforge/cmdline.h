// Command-line parser of hdrforge: a small class family of option objects held by a
// `parser`. Options are "--name=value", "--name value", "-x value" or grouped short
// flags "-xy"; values go through a reader that converts and validates them.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace hdrforge {

// Thrown by readers that reject a value and by misuse of the parser's query functions.
class cmdline_error : public std::exception {
 public:
  explicit cmdline_error(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// Longest argument (in bytes) the parser accepts; a 256-byte buffer holds it with its end.
constexpr size_t CMDLINE_MAX_ARG_LEN = 255;

template <class T> struct type_name;
template <> struct type_name<std::string> { static const char* get() { return "string"; } };
template <> struct type_name<int> { static const char* get() { return "int"; } };
template <> struct type_name<bool> { static const char* get() { return "bool"; } };

template <class T> struct default_reader;

template <> struct default_reader<std::string> {
  std::string operator()(const std::string& s) const { return s; }
};

// Decimal integer with optional sign after optional leading white space; nothing may follow.
template <> struct default_reader<int> {
  int operator()(const std::string& s) const {
    const char* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
      throw cmdline_error("bad int: " + s);
    return static_cast<int>(v);
  }
};

template <> struct default_reader<bool> {
  bool operator()(const std::string& s) const {
    if (s == "1") return true;
    if (s == "0") return false;
    throw cmdline_error("bad bool: " + s);
  }
};

// Plain conversion, then exact membership in a fixed list.
template <class T> struct oneof_reader {
  explicit oneof_reader(std::vector<T> allowed) : allowed_(std::move(allowed)) {}
  T operator()(const std::string& s) const {
    T v = default_reader<T>()(s);
    for (const T& a : allowed_)
      if (a == v) return v;
    throw cmdline_error("value not allowed: " + s);
  }

 private:
  std::vector<T> allowed_;
};

template <class T> std::string value_text(const T& v) {
  std::ostringstream oss;
  oss << v;
  return oss.str();
}
template <> inline std::string value_text<bool>(const bool& v) { return v ? "1" : "0"; }

class option_base {
 public:
  virtual ~option_base() = default;
  virtual bool has_value() const = 0;
  virtual bool set() = 0;                            // set without a value
  virtual bool set(const std::string& value) = 0;    // set with an argument text
  virtual bool has_set() const = 0;
  virtual bool valid() const = 0;                    // not mandatory, or set
  virtual bool must() const = 0;
  virtual const std::string& name() const = 0;
  virtual char short_name() const = 0;
  virtual const std::string& description() const = 0;
  virtual std::string short_description() const = 0;
};

// A flag ("help").
class option_without_value : public option_base {
 public:
  option_without_value(std::string name, char short_name, std::string desc)
      : name_(std::move(name)), short_name_(short_name), desc_(std::move(desc)) {}
  bool has_value() const override { return false; }
  bool set() override {
    has_ = true;
    return true;
  }
  bool set(const std::string&) override { return false; }
  bool has_set() const override { return has_; }
  bool valid() const override { return true; }
  bool must() const override { return false; }
  const std::string& name() const override { return name_; }
  char short_name() const override { return short_name_; }
  const std::string& description() const override { return desc_; }
  std::string short_description() const override { return "--" + name_; }

 private:
  std::string name_;
  char short_name_;
  std::string desc_;
  bool has_ = false;
};

template <class T> class option_with_value : public option_base {
 public:
  option_with_value(std::string name, char short_name, bool need, T def, const std::string& desc)
      : name_(std::move(name)), short_name_(short_name), need_(need), def_(def), actual_(def),
        desc_(desc + " (" + type_name<T>::get() + " [=" + value_text(def) + "])") {}

  const T& get() const { return actual_; }
  bool has_value() const override { return true; }
  bool set() override { return false; }
  bool set(const std::string& value) override {
    try {
      actual_ = read(value);
      has_ = true;
    } catch (const cmdline_error&) {
      return false;
    }
    return true;
  }
  bool has_set() const override { return has_; }
  bool valid() const override { return !need_ || has_; }
  bool must() const override { return need_; }
  const std::string& name() const override { return name_; }
  char short_name() const override { return short_name_; }
  const std::string& description() const override { return desc_; }
  std::string short_description() const override { return "--" + name_ + "=" + type_name<T>::get(); }

 protected:
  virtual T read(const std::string& s) = 0;

 private:
  std::string name_;
  char short_name_;
  bool need_;
  T def_;
  T actual_;
  std::string desc_;
  bool has_ = false;
};

template <class T, class F> class option_with_value_with_reader : public option_with_value<T> {
 public:
  option_with_value_with_reader(std::string name, char short_name, bool need, T def,
                                const std::string& desc, F reader)
      : option_with_value<T>(std::move(name), short_name, need, def, desc), reader_(std::move(reader)) {}

 protected:
  T read(const std::string& s) override { return reader_(s); }

 private:
  F reader_;
};

class parser {
 public:
  // A flag.
  void add(const std::string& name, char short_name = 0, const std::string& desc = "");

  template <class T>
  void add(const std::string& name, char short_name, const std::string& desc, bool need, const T& def) {
    add(name, short_name, desc, need, def, default_reader<T>());
  }

  template <class T, class F>
  void add(const std::string& name, char short_name, const std::string& desc, bool need, const T& def,
           F reader) {
    define(std::make_unique<option_with_value_with_reader<T, F>>(name, short_name, need, def, desc,
                                                                  std::move(reader)));
  }

  void footer(const std::string& f) { footer_ = f; }
  void set_program_name(const std::string& name) { prog_name_ = name; }

  // Whether the flag `name` was given. Throws cmdline_error for an undefined name.
  bool exist(const std::string& name) const;

  // Value of option `name`. Throws cmdline_error for an undefined name or a wrong type.
  template <class T> const T& get(const std::string& name) const {
    auto it = options_.find(name);
    if (it == options_.end()) throw cmdline_error("there is no flag: --" + name);
    auto* p = dynamic_cast<const option_with_value<T>*>(it->second.get());
    if (p == nullptr) throw cmdline_error("type mismatch flag '" + name + "'");
    return p->get();
  }

  const std::vector<std::string>& rest() const { return others_; }
  const std::vector<std::string>& errors() const { return errors_; }
  std::string error() const { return errors_.empty() ? std::string() : errors_.front(); }

  // Parses argv[0..argc-1] (argv[0] is the program name). Adds the "help" flag first when
  // it is not defined yet. Returns true when no error was recorded.
  bool parse(int argc, const char* const argv[]);

  std::string usage() const;

 private:
  void define(std::unique_ptr<option_base> opt);
  bool set_option(const std::string& name);
  bool set_option(const std::string& name, const std::string& value);

  std::map<std::string, std::unique_ptr<option_base>> options_;
  std::vector<option_base*> ordered_;
  std::string footer_;
  std::string prog_name_;
  std::vector<std::string> others_;
  std::vector<std::string> errors_;
};

}  // namespace hdrforge
