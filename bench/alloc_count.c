// Counts heap allocations of the process it is preloaded into; SIGUSR2 writes the count so far to
// standard error as "allocations N". Used by bench/allocations.sh.
#define _GNU_SOURCE
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

// The glibc entry points behind malloc and its relatives; each wrapper below forwards to one of
// these rather than to the public name, which would call the wrapper again.
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

// One counter for all threads; relaxed increments are enough because only the running total is
// ever read.
static atomic_long count;

void *malloc(size_t size) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_calloc(n, size);
}
// Every call counts once, whether it grows, shrinks or moves the block.
void *realloc(void *p, size_t size) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_realloc(p, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : 12;  // ENOMEM
}

static void report(int signal_number) {
  (void)signal_number;
  char text[48];
  // 48 bytes hold the 12-character prefix, a long of at most 20 characters and the line feed.
  const int n = snprintf(text, sizeof text, "allocations %ld\n", atomic_load(&count));
  // Written straight to descriptor 2 with no stdio buffering; the "(void)!" discards the result of
  // write.
  if (n > 0) (void)!write(2, text, (size_t)n);
}

// Runs when the library is loaded, before main, so the program needs no change to answer SIGUSR2.
__attribute__((constructor)) static void install(void) { signal(SIGUSR2, report); }
