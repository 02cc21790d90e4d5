// The back-end table behind the configuration store. A back-end parses one
// configuration format into a conf_store; up to four can be registered. A
// file goes to the first back-end whose match accepts its name, text to the
// back-end whose type number equals the requested type.
//
// Ownership: the loaders return a store owned by the caller (the handle).
// Threads: registration is locked; a store has no lock of its own.
#pragma once
#include <memory>
#include <string>
#include <vector>

// One loaded configuration: the operations of the back-end over its data.
// Sections and keys are case-sensitive.
class conf_store {
 public:
  virtual ~conf_store() = default;
  // The value, or null when the entry does not exist; `*exists` tells apart
  // an entry without value (null, exists) from a missing one.
  virtual const std::string* get_str(const char* section, const char* key, bool* exists) const = 0;
  virtual int set_str(const char* section, const char* key, const char* value) = 0;
  virtual bool has_section(const char* section) const = 0;
  virtual std::vector<std::string> sections() const = 0;
  virtual std::vector<std::string> keys(const char* section) const = 0;
  virtual void dump() const = 0;
  virtual int del_key(const char* section, const char* key) = 0;
  virtual int del_section(const char* section) = 0;
  virtual int rename_key(const char* section, const char* old_key, const char* new_key) = 0;
  virtual int rename_section(const char* old_section, const char* new_section) = 0;
  virtual int save() = 0;
};

struct conf_backend {
  int type;                                  // 0 for INI
  bool (*match)(const char* file);           // accepts a file name
  std::unique_ptr<conf_store> (*load_file)(const char* file, bool create);
  std::unique_ptr<conf_store> (*load_text)(const char* text, int type);
};

// Registers a back-end (the record must outlive the process). 0, or -1 when
// four are registered already.
int conf_backend_register(const conf_backend* backend);
// The first registered back-end whose match accepts `file`, or null.
const conf_backend* conf_backend_for_file(const char* file);
// The registered back-end of type number `type`, or null.
const conf_backend* conf_backend_for_type(int type);
