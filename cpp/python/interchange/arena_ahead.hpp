// Fresh memory made ready off the interpreter's thread while a whole document is read.
//
// A large read builds its records faster than anything else it does, and every megabyte of
// them is a run of page faults on fresh memory, each taken on the one thread that holds the
// interpreter: a fifth of that thread's time. While an ArenaAhead lives, the host's
// small-object allocator takes its arenas from a few that a thread of this module mapped and
// touched ahead of it; once none is waiting, an arena is mapped as the host maps one.
//
// The arenas are plain private anonymous maps of the size the host asks for, exactly what the
// host's own arena allocator maps and unmaps, so an arena made here is freed by the host's
// allocator once this one is gone, and the other way round. Nothing is changed where the host's
// allocator is not its own (another module installed one, or its small-object allocator is off),
// nor in a child process a fork makes meanwhile, which gets the host's allocator back at once.
#pragma once

namespace varnu::pyinterchange {

class ArenaAhead {
 public:
  // With the GIL.
  ArenaAhead();
  ~ArenaAhead();
  ArenaAhead(const ArenaAhead&) = delete;
  ArenaAhead& operator=(const ArenaAhead&) = delete;

  // Whether arenas are being made ahead for the reads under way (for tests).
  static bool active();
  // How many arenas the host took from those made ahead since the process began (for tests).
  static unsigned long long taken();

 private:
  bool installed_ = false;
  unsigned long generation_ = 0;
};

}  // namespace varnu::pyinterchange
