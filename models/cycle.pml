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
 *
 * END_OF_WAIT models how a wait ends instead. Worker 0's call waits for a
 * call x on worker 1. Worker 1 runs x, releases worker 0, and starts its next
 * call at once, which waits for worker 0. That closes no cycle: worker 0 is
 * only waking up, and its call will end. So the edge 0 -> 1 must be gone by
 * the time worker 1 walks: the completing side ends it, with a compare-and-
 * swap from the value it had, before it releases the waiter; the waiter ends
 * it too, the same way, in case its wait ended otherwise. Checked: the next
 * call is never refused, and every edge is gone at the end.
 *   BROKEN_WAITER_ENDS only the waiter ends its edge, once it is awake: the
 *                      next call may then find 1 -> 0 -> 1 and be refused.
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

#ifdef END_OF_WAIT

bit appended;
bit released;
byte ended;

/* Ends `who`'s edge if it still points to `target`. */
inline endEdge(who, target) {
  atomic { if :: edge[who] == target -> edge[who] = NONE :: else -> skip fi }
}

proctype Waiter() {
  bit found;
  edge[0] = 1;
  walk(0, 1, found);
  assert(!found);
  appended = 1;   /* x is in worker 1's queue */
  released == 1;  /* blocked until worker 1 completes x */
  endEdge(0, 1);
  ended++
}

proctype Completer() {
  bit found;
  appended == 1;
  /* x runs; it completes */
#ifndef BROKEN_WAITER_ENDS
  endEdge(0, 1);
#endif
  released = 1;
  /* the next call waits for worker 0 */
  edge[1] = 0;
  walk(1, 0, found);
  if
  :: found ->
     lock();
     walk(1, 0, found);
     if
     :: found -> edge[1] = NONE; refused++
     :: else -> skip
     fi;
     unlock()
  :: else -> skip
  fi;
  /* worker 0's call ends, the next call runs and its wait ends */
  ended == 1;
  endEdge(1, 0);
  ended++
}

init {
  byte i;
  for (i : 0 .. WORKERS - 1) { edge[i] = NONE }
  atomic { run Waiter(); run Completer() }
  ended == 2;
  assert(refused == 0 && edge[0] == NONE && edge[1] == NONE)
}

#else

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

#endif
