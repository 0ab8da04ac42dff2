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
 * runs one record per pass of the worker loop: when its private batch is
 * empty it takes every pending record under the lock, and when there is none
 * it clears the draining mark (under the same lock) and does not re-arm. It
 * runs the record outside the lock, releases a waiting Synchronize caller,
 * and re-arms: a hand-over by the worker to itself marks the next pass
 * directly instead of setting the event. The first record to run queues one
 * more call from inside the worker.
 *
 * A second worker takes plain hand-overs (ExeProcInThread of a procedure)
 * from two threads: each stores its procedure, then wakes the worker.
 *
 * Checked:
 *   - once nothing can move, no record is left in the list and the last
 *     hand-over stored has run (nothing stranded while a worker is parked,
 *     no hand-over lost);
 *   - no Synchronize caller is left blocked (an invalid end state otherwise);
 *   - records run one at a time.
 *
 * The two parts are checked one at a time (their interleavings would only
 * multiply): spin -DQUEUE_PART or spin -DHANDOVER_PART.
 *
 * BROKEN resets the event after the run instead of before it; that variant
 * must fail the check (scripts/check-model), which shows that the model can.
 */

#if !defined(QUEUE_PART) && !defined(HANDOVER_PART)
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

inline takeBatch() {
  byte moved;
  lock();
  do
  :: nempty(list) -> list?moved; batch!moved
  :: empty(list) -> break
  od;
  if
  :: empty(batch) -> draining = 0
  :: else -> skip
  fi;
  unlock()
}

inline processSyncRec() {
  byte who;
  bit got;
  if
  :: empty(batch) -> takeBatch()
  :: else -> skip
  fi;
  if
  :: nempty(batch) -> batch?who; got = 1
  :: empty(batch) -> got = 0
  fi;
  if
  :: got ->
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
     fi;
     runAgain = 1                    /* re-arm for the next record */
  :: else -> skip                    /* drained: park */
  fi
}

byte workerPid;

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
#ifdef QUEUE_PART
    assert(empty(list) && empty(batch))
#else
    assert(lastRun == stored)
#endif
}
