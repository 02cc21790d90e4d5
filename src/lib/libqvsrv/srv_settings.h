// The daemon's settings: what it serves, where it listens, who may log in,
// and the limits that protect it. Filled once by the front end before the
// server starts, read-only afterwards (any thread may read it then).
#pragma once
#include <cstdint>
#include <string>

struct vozo_srv_settings {
  std::string root;               // the one directory tree served
  std::string listen = "0.0.0.0"; // address to listen on
  int port = 6688;                // 0: the system chooses
  std::string users_file;         // INI file of users and passwords, or empty
  bool anonymous = false;         // the login probe succeeds: no login needed
  bool login_plain = false;       // the first login scheme (a replayable digest) is accepted
  bool allow_setid = false;       // modes a client sets keep set-user-ID, set-group-ID and sticky bits
  uint8_t proto = 2;              // protocol byte of every response (1 or 2)
  std::string version = "1.9.0";  // version text of the server information
  std::string tls_cert;           // PEM certificate: with tls_key, the listener speaks TLS
  std::string tls_key;            // PEM private key, readable by its owner only

  int max_clients = 64;           // clients (user and address) at once; one more is refused at its login
  int max_clients_per_ip = 16;    // sessions at once from one address
  int login_timeout_s = 10;       // a session must log in within this time
  int login_delay_ms = 1000;      // a failed login is answered after this delay
  int lock_failures = 5;          // failed logins from one address that lock it ...
  int lock_window_s = 60;         // ... when they fall within this many seconds
  int lock_time_s = 300;          // how long a locked address is refused
  int read_timeout_s = 15;        // a request must arrive whole within this time
  int idle_timeout_s = 3600;      // a session without any request is ended (0: never)
};
