/*
 * The wake-up protocol of the worker loop and of the call queue built on it.
 *
 * Worker loop (TSimpleThread::ThreadLoop): wait on the event, reset it, read
 * the stored hand-over and run it. WakeUp tests the event and sets it only
 * when it is not set already (two steps, so a wake can race with a reset).
 *
 * Call queue (TBriskThread): a caller takes the list lock, appends a record
 * and, unless the worker is already draining, marks it draining and wakes it
 * (ExeProcInThread of ProcessSyncRec), then releases the lock. ProcessSyncRec
 * runs one batch per pass of the worker loop: when its private batch is
 * empty it takes every pending record under the lock (after letting queued
 * calls gather for a moment, when they come one at a time: a delay, which
 * the interleavings already cover, and no step of the protocol). When there
 * is none it
 * lets go of the lock and waits briefly for an append (still draining, so
 * producers do not wake it; the wait may end at any moment, and the model
 * lets it), then looks again under the lock: only if the list is still empty
 * does it clear the draining mark (under that same lock hold) and not
 * re-arm. It runs the records of the batch outside the lock, one after the
 * other, releasing each waiting Synchronize caller, and then re-arms once: a
 * hand-over by the worker to itself marks the next pass directly instead of
 * setting the event. The first record to run queues one more call from
 * inside the worker. A worker that holds a burst's storage parks with a time
 * limit; when the limit passes it takes the lock and gives the storage back
 * only if the queue is still drained (TBriskThread::ParkedLong), then parks
 * again. The model lets such a park run out at any moment, a few times.
 *
 * A second worker takes plain hand-overs (ExeProcInThread of a procedure)
 * from two threads: each stores its procedure, then wakes the worker.
 *
 * Checked:
 *   - once nothing can move, no record is left in the list and the last
 *     hand-over stored has run (nothing stranded while a worker is parked,
 *     no hand-over lost);
 *   - no Synchronize caller is left blocked (an invalid end state otherwise);
 *   - records run one at a time;
 *   - storage is given back only while no record is in the list or the
 *     batch.
 *
 * Event (TEvent, which every part above stands on as a plain bit): the word
 * that holds the signalled bit, the mark "a waiter may be blocked" and a count
 * of sets; waiters that block on it in the kernel (futex); a set that is
 * followed at once by a reset, from another thread, before or after the wake
 * the set gives. Two waiters are present when the set comes (one of them with
 * a time-out, which may give up at any point and leave its mark behind); one
 * more begins only after the reset.
 *
 * Checked:
 *   - every waiter present at the set is released (or gave up on its
 *     time-out), however its steps fall around the set, the reset and the
 *     wake;
 *   - the waiter that began after the reset is not released by that set.
 *
 * The parts are checked one at a time (their interleavings would only
 * multiply): spin -DQUEUE_PART, -DHANDOVER_PART or -DEVENT_PART.
 *
 * BROKEN resets the event after the run instead of before it, and lets an
 * event waiter look only at the signalled bit (as the event once did);
 * BROKEN_SPIN lets the call queue's worker clear the draining mark after its
 * brief wait without looking at the list again; BROKEN_PARK lets a park
 * that ran out give the storage back without looking at the draining mark.
 * Each variant must fail the
 * check (scripts/check-model), which shows that the model can.
 */

#if !defined(QUEUE_PART) && !defined(HANDOVER_PART) && !defined(EVENT_PART)
#define QUEUE_PART
#endif

#ifndef PRODUCERS
#define PRODUCERS 3
#endif
#ifndef RECORDS_EACH
#define RECORDS_EACH 2
#endif
#define QUEUED 255

/* WakeUp: WaitFor(0), and SetEvent only if that did not find it set. */
inline wake(e) {
  if
  :: e == 1 -> skip
  :: else -> e = 1
  fi
}

/* ------------------------------------------------------- call queue --- */
#ifdef QUEUE_PART

bit ev;                             /* the call-queue worker's event */
bit runAgain;                       /* the worker re-armed itself */
bit draining;                       /* an append has woken the worker, which has not yet found the list empty */
byte lockHolder;                    /* 0: free; otherwise the holder's _pid + 1 */
chan list = [PRODUCERS * RECORDS_EACH + 1] of { byte };
chan batch = [PRODUCERS * RECORDS_EACH + 1] of { byte };   /* the worker's own */
bit signal[PRODUCERS];              /* a Synchronize caller's event */
byte running;                       /* calls running at this moment */
bit chained;                        /* the call queued from inside the worker */

inline lock() { atomic { lockHolder == 0 -> lockHolder = _pid + 1 } }
inline unlock() { assert(lockHolder == _pid + 1); lockHolder = 0 }

inline append(who) {
  lock();
  list!who;
  if
  :: draining == 0 ->
     draining = 1;
     if
     :: _pid == workerPid -> runAgain = 1   /* a hand-over to itself */
     :: else -> wake(ev)
     fi
  :: else -> skip
  fi;
  unlock()
}

inline moveAll() {
  do
  :: nempty(list) -> list?moved; batch!moved
  :: empty(list) -> break
  od
}

inline takeBatch() {
  byte moved;
  lock();
  moveAll();
  if
  :: nempty(batch) -> unlock()
  :: else ->
     unlock();
     /* the brief wait for an append: any number of steps of the others */
     lock();
#ifndef BROKEN_SPIN
     moveAll();
#endif
     if
     :: empty(batch) -> draining = 0
     :: else -> skip
     fi;
     unlock()
  fi
}

inline processSyncRec() {
  byte who;
  if
  :: empty(batch) -> takeBatch()
  :: else -> skip
  fi;
  if
  :: nempty(batch) ->
     do                              /* the whole batch in this pass */
     :: nempty(batch) ->
        batch?who;
        running++;
        assert(running == 1);
        if
        :: !chained -> chained = 1; append(QUEUED)
        :: else -> skip
        fi;
        running--;
        if
        :: who != QUEUED -> signal[who] = 1
        :: else -> skip
        fi
     :: empty(batch) -> break
     od;
     runAgain = 1                    /* re-arm once for the next batch */
  :: else -> skip                    /* drained: park */
  fi
}

byte workerPid;
#ifndef PARKS_RUN_OUT
#define PARKS_RUN_OUT 2
#endif
byte parksRunOut;

/* ParkedLong: the storage goes only with nothing in use. */
inline parkedLong() {
  lock();
#ifndef BROKEN_PARK
  if
  :: draining == 0 -> assert(empty(list) && empty(batch))
  :: else -> skip                   /* at work again: the next drain decides */
  fi;
#else
  assert(empty(list) && empty(batch));
#endif
  unlock()
}

active proctype CallQueueWorker() {
  workerPid = _pid;
end_parked:
  do
  :: ev == 1 || runAgain == 1 ->
     runAgain = 0;
#ifdef BROKEN
     processSyncRec();
     ev = 0
#else
     ev = 0;
     processSyncRec()
#endif
  :: ev == 0 && runAgain == 0 && parksRunOut < PARKS_RUN_OUT ->
     parksRunOut++;
     parkedLong()
  od
}

/* Producer 0 hands its calls over with Synchronize, the others with Queue. */
proctype Producer(byte id) {
  byte i = 0;
  do
  :: i < RECORDS_EACH ->
     if
     :: id == 0 ->
        append(id);
        signal[id] == 1;
        signal[id] = 0
     :: else ->
        append(QUEUED)
     fi;
     i++
  :: else -> break
  od
}

#endif /* QUEUE_PART */

/* ---------------------------------------------------- plain hand-over --- */
#ifdef HANDOVER_PART
#ifndef HANDING_THREADS
#define HANDING_THREADS 3
#endif

bit hev;                            /* the plain worker's event */
byte stored;                        /* number of the hand-over stored last */
byte lastRun;                       /* number of the hand-over that ran last */
byte nextHandOver = 1;

active proctype PlainWorker() {
  byte mine;
end_parked:
  do
  :: hev == 1 ->
#ifdef BROKEN
     mine = stored;                 /* run the stored hand-over */
     lastRun = mine;
     hev = 0
#else
     hev = 0;
     mine = stored;
     lastRun = mine
#endif
  od
}

active [HANDING_THREADS] proctype HandingThread() {
  atomic { stored = nextHandOver; nextHandOver++ };
  wake(hev)
}
#endif /* HANDOVER_PART */

/* ------------------------------------------------------------- event --- */
#ifdef EVENT_PART
#define SIGNALLED 1
#define WAITERS 2                   /* a waiter may be blocked: the next set wakes */
#define ONE_SET 4                   /* the count of sets sits in the bits above */
#define SET_COUNT(w) ((w) >> 2)
#define EARLY_WAITERS 2             /* present at the set; waiter 0 has a time-out */
#define LATE 2                      /* the waiter that begins after the reset */
#define CAS_FAILED 255

byte word;                          /* TEvent::FState */
bit queued[EARLY_WAITERS + 1];      /* blocked in the kernel on the word */
byte began;                         /* early waiters whose wait has begun */
bit resetDone;
byte released;                      /* early waiters released */
byte gaveUp;                        /* early waiters whose time-out ended the wait */

#ifdef BROKEN
#define RELEASED(w, begun) (((w) & SIGNALLED) != 0)
#else
#define RELEASED(w, begun) (((w) & SIGNALLED) != 0 || SET_COUNT(w) != SET_COUNT(begun))
#endif

/* FutexWakeAll: every thread blocked on the word may run again. */
inline wakeAll() {
  d_step {
    queued[0] = 0;
    queued[1] = 0;
    queued[LATE] = 0
  }
}

/* TEvent::WaitFor(INFINITE) or, for waiter 0, WaitFor(<time-out>). */
proctype EventWaiter(byte me) {
  byte begun;
  byte state;
  if
  :: me == LATE -> resetDone == 1
  :: else -> skip
  fi;
  atomic {                          /* the load that begins the wait */
    begun = word;
    if
    :: me != LATE -> began++
    :: else -> skip
    fi
  };
  if
  :: (begun & SIGNALLED) != 0 -> goto woke
  :: else -> skip
  fi;
  do
  :: state = word;
     if
     :: RELEASED(state, begun) -> goto woke
     :: else -> skip
     fi;
     if
     :: me == 0 -> goto timedOut    /* the deadline may have passed */
     :: true -> skip
     fi;
     if
     :: (state & WAITERS) == 0 ->
        atomic {                    /* compare-exchange: mark, or look again */
          if
          :: word == state -> word = state | WAITERS; state = state | WAITERS
          :: else -> state = CAS_FAILED
          fi
        }
     :: else -> skip
     fi;
     if
     :: state != CAS_FAILED ->
        atomic {                    /* FutexWait: blocks only on an unchanged word */
          if
          :: word == state -> queued[me] = 1
          :: else -> skip
          fi
        };
end_blocked:
        if
        :: queued[me] == 0 -> skip
        :: atomic { me == 0 && queued[me] == 1 -> queued[me] = 0 }   /* the kernel's time-out */
        fi
     :: else -> skip
     fi
  od;
woke:
  assert(me != LATE);               /* a wait begun after the reset is not released by the set */
  released++;
  goto done;
timedOut:
  gaveUp++;
done:
  skip
}

/* SetEvent: one compare-exchange that sets, counts and takes the mark; then
 * the wake, with no further look at the word. */
active proctype Setter() {
  byte state;
  bit mustWake;
  began == EARLY_WAITERS;
  atomic {
    state = word;
    if
    :: (state & SIGNALLED) == 0 ->
       word = (((state | SIGNALLED) & ~WAITERS) + ONE_SET);
       mustWake = ((state & WAITERS) != 0)
    :: else -> mustWake = 0
    fi
  };
  if
  :: mustWake -> wakeAll()
  :: else -> skip
  fi
}

/* ResetEvent, at once after the set: it may come before the setter's wake. */
active proctype Resetter() {
  (word & SIGNALLED) != 0;          /* IsSet */
  word = word & ~SIGNALLED;         /* fetch_and */
  resetDone = 1
}

init {
  atomic {
    run EventWaiter(0);
    run EventWaiter(1);
    run EventWaiter(LATE)
  }
}
#endif /* EVENT_PART */

/* --------------------------------------------------------------------- */

#ifdef QUEUE_PART
init {
  byte p = 0;
  atomic {
    do
    :: p < PRODUCERS -> run Producer(p); p++
    :: else -> break
    od
  }
}
#endif

/* When nothing can move any more, every worker is parked: nothing may be
 * left for it. */
active proctype Quiescence() {
  timeout ->
#if defined(QUEUE_PART)
    assert(empty(list) && empty(batch))
#elif defined(HANDOVER_PART)
    assert(lastRun == stored)
#else
    assert(released + gaveUp == EARLY_WAITERS)
#endif
}
