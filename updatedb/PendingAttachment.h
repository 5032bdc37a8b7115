// A login on a thread of its own, so that whoever waits for it can stop
// waiting: a server that answers a connection's first packet and then keeps
// silent holds the client library's login for minutes, and nothing in the
// library interrupts it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Settings.h"
#include "UpdateDatabase.h"

namespace tavrion::updatedb {

class PendingAttachment {
 public:
  // Starts the login at once; `thenPrepare`, if given, runs on the login's
  // thread once attached (its failure fails the login).
  explicit PendingAttachment(const DatabaseSettings& settings,
                             std::function<void(UpdateDatabase&)> thenPrepare = {});
  // Joins a login that has ended. One still under way is left to finish on
  // its own (it closes whatever it opens) and counted in LoginsLeftBehind().
  ~PendingAttachment();
  PendingAttachment(const PendingAttachment&) = delete;
  PendingAttachment& operator=(const PendingAttachment&) = delete;

  // Waits until the login has ended or `deadline` has come. Returns the
  // attachment (once; later calls return nullptr), nullptr while the login
  // still runs; rethrows the login's failure.
  std::unique_ptr<UpdateDatabase> Take(std::chrono::steady_clock::time_point deadline);
  bool Ended() const;

  // Logins of this process that were given up and still run: the process
  // must then end without running the client library's exit handlers, which
  // would wait for them.
  static int LoginsLeftBehind();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Ends the logins no transfer took. An attachment made is closed politely
// by `closer` on a thread of its own (UpdateDatabase::CloseBeside), or
// without `closer` dropped without a word to the server: one whose
// connection was dropped on the way, or a server that failed the pass,
// would hold a polite close for minutes. A login still under way is left to
// end on its own.
void EndLogins(std::vector<std::unique_ptr<PendingAttachment>>& logins, UpdateDatabase* closer = nullptr);

}  // namespace tavrion::updatedb
