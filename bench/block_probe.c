/* The timed parts of bench/block_bench.sh, as one small program so that
 * the clock reads only the system calls measured:
 *
 *   block_probe open PATH N         open(2) of one file N times (1,000 first,
 *                                   untimed): median and p99 in ns
 *   block_probe fresh DIR N SIZE    creates N files of SIZE bytes in DIR,
 *                                   waits a second, then opens each once: the
 *                                   open's median and p99, and those of reading
 *                                   and hashing (SHA-256) the file after it
 *   block_probe exec PROGRAM N      posix_spawn and wait of PROGRAM N times
 *                                   (100 first, untimed): median and p99
 *   block_probe storm DIR FILES N THREADS
 *                                   N opens in all, by THREADS threads, each
 *                                   of a file the thread has just written
 *                                   through a descriptor it holds (so that
 *                                   every open asks again): the slowest open
 *                                   and the time of the whole run
 *
 * Output: "name value" lines, times in nanoseconds. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int by_value(const void* a, const void* b) {
  const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return x < y ? -1 : x > y;
}

static void print_spread(const char* name, int64_t* v, size_t n) {
  qsort(v, n, sizeof *v, by_value);
  printf("%s_median %lld\n%s_p99 %lld\n", name, (long long)v[n / 2], name, (long long)v[n * 99 / 100]);
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

static int64_t* samples(size_t n) {
  int64_t* v = malloc(n * sizeof *v);
  if (!v) die("malloc");
  return v;
}

static void timed_opens(const char* path, size_t n) {
  int64_t* v = samples(n);
  for (size_t i = 0; i < 1000 + n; ++i) {
    const int64_t t0 = now_ns();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const int64_t t1 = now_ns();
    if (fd < 0) die(path);
    close(fd);
    if (i >= 1000) v[i - 1000] = t1 - t0;
  }
  print_spread("open", v, n);
}

static void fresh_opens(const char* dir, size_t n, size_t size) {
  char* data = malloc(size);
  char* back = malloc(size);
  if (!data || !back) die("malloc");
  char path[4096];
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < size; ++k) data[k] = (char)('a' + (i * 31 + k * 7) % 26);
    snprintf(path, sizeof path, "%s/f%06zu.txt", dir, i);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size) die(path);
    close(fd);
  }
  sleep(1); /* the daemon's scans of the new files are over */
  int64_t* opens = samples(n);
  int64_t* hashes = samples(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (size_t i = 0; i < n; ++i) {
    snprintf(path, sizeof path, "%s/f%06zu.txt", dir, i);
    const int64_t t0 = now_ns();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const int64_t t1 = now_ns();
    if (fd < 0) die(path);
    size_t got = 0;
    ssize_t r;
    while (got < size && (r = read(fd, back + got, size - got)) > 0) got += (size_t)r;
    EVP_DigestInit_ex(ctx, EVP_sha256(), NULL);
    EVP_DigestUpdate(ctx, back, got);
    EVP_DigestFinal_ex(ctx, digest, NULL);
    const int64_t t2 = now_ns();
    close(fd);
    opens[i] = t1 - t0;
    hashes[i] = t2 - t1;
  }
  print_spread("open", opens, n);
  print_spread("read_hash", hashes, n);
}

static void timed_execs(const char* program, size_t n) {
  int64_t* v = samples(n);
  char* argv[] = {(char*)program, NULL};
  for (size_t i = 0; i < 100 + n; ++i) {
    const int64_t t0 = now_ns();
    pid_t pid;
    if (posix_spawn(&pid, program, NULL, NULL, argv, environ) != 0) die(program);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int64_t t1 = now_ns();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "%s failed (status %d)\n", program, status);
      exit(1);
    }
    if (i >= 100) v[i - 100] = t1 - t0;
  }
  print_spread("exec", v, n);
}

struct storm {
  const char* dir;
  size_t first, files, opens;
  int64_t slowest;
};

static void* storm_thread(void* arg) {
  struct storm* s = arg;
  char path[4096];
  int* writers = malloc(s->files * sizeof *writers);
  if (!writers) die("malloc");
  for (size_t i = 0; i < s->files; ++i) {
    snprintf(path, sizeof path, "%s/s%06zu", s->dir, s->first + i);
    writers[i] = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (writers[i] < 0) die(path);
  }
  for (size_t k = 0; k < s->opens; ++k) {
    const size_t i = k % s->files;
    const char byte = (char)('a' + k % 26);
    if (pwrite(writers[i], &byte, 1, (off_t)(k / s->files % 512)) != 1) die("pwrite");
    snprintf(path, sizeof path, "%s/s%06zu", s->dir, s->first + i);
    const int64_t t0 = now_ns();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const int64_t t1 = now_ns();
    if (fd < 0) die(path);
    close(fd);
    if (t1 - t0 > s->slowest) s->slowest = t1 - t0;
  }
  for (size_t i = 0; i < s->files; ++i) close(writers[i]);
  free(writers);
  return NULL;
}

static void storm(const char* dir, size_t files, size_t opens, size_t threads) {
  struct storm* s = calloc(threads, sizeof *s);
  pthread_t* t = calloc(threads, sizeof *t);
  if (!s || !t) die("calloc");
  const int64_t t0 = now_ns();
  for (size_t i = 0; i < threads; ++i) {
    s[i] = (struct storm){dir, i * (files / threads), files / threads, opens / threads, 0};
    if (pthread_create(&t[i], NULL, storm_thread, &s[i]) != 0) die("pthread_create");
  }
  int64_t slowest = 0;
  for (size_t i = 0; i < threads; ++i) {
    pthread_join(t[i], NULL);
    if (s[i].slowest > slowest) slowest = s[i].slowest;
  }
  printf("storm_opens %zu\nstorm_slowest %lld\nstorm_total %lld\n", threads * (opens / threads),
         (long long)slowest, (long long)(now_ns() - t0));
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "open") == 0) {
    timed_opens(argv[2], strtoul(argv[3], NULL, 10));
  } else if (argc == 5 && strcmp(argv[1], "fresh") == 0) {
    fresh_opens(argv[2], strtoul(argv[3], NULL, 10), strtoul(argv[4], NULL, 10));
  } else if (argc == 4 && strcmp(argv[1], "exec") == 0) {
    timed_execs(argv[2], strtoul(argv[3], NULL, 10));
  } else if (argc == 6 && strcmp(argv[1], "storm") == 0) {
    storm(argv[2], strtoul(argv[3], NULL, 10), strtoul(argv[4], NULL, 10), strtoul(argv[5], NULL, 10));
  } else {
    fprintf(stderr, "usage: block_probe open PATH N | fresh DIR N SIZE | exec PROGRAM N | storm DIR FILES N THREADS\n");
    return 2;
  }
  return 0;
}
