/*
 * The refusal of a wait that would close a cycle (framework/src/uWaitGraph.cpp).
 *
 * WORKERS call-queue workers form a ring: worker i is about to wait for
 * worker i+1 (the last for the first), all at the same moment. Each publishes
 * its edge, then walks the chain of published edges from its target, one
 * load a step; if the walk comes back to itself it takes the table's lock,
 * walks again, and if the cycle is still there withdraws its edge (under the
 * lock) and is refused; otherwise it blocks. Edges are plain words read and
 * written one at a time: sequentially consistent, as in the code.
 *
 * Checked, once every worker has decided: exactly one worker was refused and
 * the others block. Never none (all would block in the cycle for ever), never
 * two (a wait refused that would have been released).
 *
 * Broken variants, each of which the check must catch (scripts/check-model):
 *   BROKEN_NO_REWALK   refuses as soon as the lock-free walk sees the cycle;
 *   BROKEN_WALK_FIRST  walks before it publishes its edge.
 */

#ifndef WORKERS
#define WORKERS 3
#endif
#define NONE 255

byte edge[WORKERS];   /* the worker each one waits for; NONE: no edge */
bit lockHeld;
byte refused;
byte blocked;
byte decided;

inline lock() { atomic { lockHeld == 0 -> lockHeld = 1 } }
inline unlock() { lockHeld = 0 }

/* found = 1 when the chain from `from` comes back to `me`. */
inline walk(me, from, found) {
  byte at = from;
  byte steps = 0;
  found = 0;
  do
  :: at == me -> found = 1; break
  :: at == NONE -> break
  :: steps > WORKERS -> break
  :: else -> at = edge[at]; steps++
  od
}

proctype Worker(byte me) {
  byte target = (me + 1) % WORKERS;
  bit found;
#ifdef BROKEN_WALK_FIRST
  walk(me, target, found);
  edge[me] = target;
#else
  edge[me] = target;
  walk(me, target, found);
#endif
  if
  :: found ->
#ifdef BROKEN_NO_REWALK
     edge[me] = NONE;
     refused++
#else
     lock();
     walk(me, target, found);
     if
     :: found -> edge[me] = NONE; refused++
     :: else -> blocked++
     fi;
     unlock()
#endif
  :: else -> blocked++
  fi;
  decided++
}

init {
  byte i;
  for (i : 0 .. WORKERS - 1) { edge[i] = NONE }
  atomic {
    for (i : 0 .. WORKERS - 1) { run Worker(i) }
  }
  decided == WORKERS;
  assert(refused == 1 && blocked == WORKERS - 1)
}
