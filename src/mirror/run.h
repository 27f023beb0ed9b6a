// One run of one task: connect, log in, open the SFTP session, mirror,
// close. Prints the run's start and completion lines, or its error line.
#pragma once

#include "config/task.h"
#include "mirror/walk.h"
#include "ssh/rekey_allowance.h"

// How a run ended, as the worker needs to know it.
enum class RunEnd {
  Completed,  // the mirror walk ran (whatever it found inside)
  Failed,     // an error line: no connection, no login or no SFTP session
  // The completion line, but the session was lost under the walk (the
  // connection dropped, or ended by us for a limit: re-keys, idle, a
  // malformed packet), or the task's remote folder could not be listed.
  // Nothing was mirrored for sure, and the server may do the same at once.
  Cut,
  // We ended the connection because the server started key exchanges
  // beyond the task's allowance: under the walk (the completion line) or
  // before it (an error line). Only this cause; the worker backs off.
  RekeyLimited,
};

// How a run ended, as the operator's monitoring tells it apart.
enum class RunOutcome {
  Complete,       // the walk went through the whole tree on a live session
  CutShort,       // the completion line, but the session was lost under the
                  // walk or the task's folder could not be listed
  ConnectFailed,  // "SSH 连接失败": connection, handshake, host key or login
  SftpFailed,     // "SFTP 开启失败"
};

// What a run did, for the metrics file.
struct RunReport {
  RunOutcome Outcome = RunOutcome::ConnectFailed;
  double StartedAt = 0, EndedAt = 0;  // wall clock, seconds since the Unix epoch
  WalkCounts Walk;
};

// Always returns; a failure is reported on the console and never ends the
// worker. Runs on the task's worker thread. `rekeys`: the task's allowance
// for key exchanges, which its runs carry from one to the next; `ahead`: what
// its walks learnt of the server (mirror/walk.h), carried alike.
// `report`, when given, gets what the run did.
RunEnd runTask(Task t, ssh::RekeyAllowance& rekeys, AheadHistory& ahead, RunReport* report = nullptr);
