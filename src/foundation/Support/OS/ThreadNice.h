// The scheduling priority of the toolkit's own threads against the thread
// of the program that hosts it.
//
// A host that hands its events out on its own main thread (q) holds that
// thread for a bounded time per call. On a processor the toolkit's threads
// share with it (a host confined to one processor, or a busy machine), a
// toolkit thread with a burst of work (a lost connection's items closed and
// told stale) would otherwise take the processor from the host's thread in
// the middle of such a call, for a whole scheduler slice or two (4 to 12 ms),
// so that the call lasts several times its budget. Run a few nice steps
// below the host's thread, they leave the processor to it while it is
// runnable, and still take every processor it leaves idle.
//
// Off until the host asks for it: the tools and servers built on the same
// code keep the priority they were started with.
#pragma once

namespace qmx {
namespace support {

// From now on, every toolkit thread that starts runs `steps` nice values
// below the calling thread (at most the lowest priority, 19); 0 turns it
// off again for threads that start later. Any thread.
void setBackgroundNice(int steps);
// The nice value toolkit threads take when they start; the calling
// thread's own when it is off.
int backgroundNice();
// Called first on each toolkit thread: lowers the calling thread to the
// value set, when it is above it. A refusal by the system changes nothing
// and is not reported.
void applyBackgroundNice();

}  // namespace support
}  // namespace qmx
