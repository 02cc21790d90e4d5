// The user store: user names and their passwords, read from an INI file
// with one section per user and the key "passwd".
//
// The file holds passwords in clear (the challenge login needs the password
// itself on the server), so it is refused when group or others may read or
// write it. Loaded once at start; lookups afterwards are read-only and may
// come from any thread.
#pragma once
#include <map>
#include <string>

#include "libpal/err/verr.h"

class srv_users {
 public:
  // Reads `path`. Gives 0, or -1 with the reason in `e`.
  int load(const std::string& path, errp* e);
  // The password of `user` into `*passwd`; false for an unknown user.
  bool password(const std::string& user, std::string* passwd) const;
  size_t size() const { return users_.size(); }

 private:
  std::map<std::string, std::string> users_;
};
