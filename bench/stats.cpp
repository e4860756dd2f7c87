// The timing rounds' helpers: the clock, the summary of samples, pinning to
// one processor and the order of contenders within a round.
#include <sched.h>
#include <time.h>

#include <algorithm>

#include "bench.h"

double NowSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec * 1e-9;
}

// Quartiles by linear interpolation between the sorted samples.
static double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  double place = q * (sorted.size() - 1);
  size_t below = static_cast<size_t>(place);
  if (below + 1 >= sorted.size()) return sorted.back();
  double above = place - below;
  return sorted[below] * (1 - above) + sorted[below + 1] * above;
}

Spread Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {Quantile(samples, 0.5), Quantile(samples, 0.25), Quantile(samples, 0.75)};
}

int PinToOneCore(cpu_set_t* saved) {
  CPU_ZERO(saved);
  if (sched_getaffinity(0, sizeof *saved, saved) != 0) return -1;
  int cpu = sched_getcpu();
  if (cpu < 0 || !CPU_ISSET(cpu, saved)) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
}

void RestoreAffinity(const cpu_set_t& saved) {
  if (CPU_COUNT(&saved) > 0) sched_setaffinity(0, sizeof saved, &saved);
}

int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

std::vector<int> RoundOrder(int count, int round) {
  // 0 and 1 move as one unit, back to back, so that each round's ratio of
  // the two compares decodes made under the same load.
  int units = count >= 2 ? count - 1 : count;
  std::vector<int> order;
  for (int i = 0; i < units; ++i) {
    int unit = (round % 2 ? units - 1 - i : i);
    unit = (unit + round / 2) % units;
    if (count >= 2 && unit == 0) {
      order.push_back(round % 2);
      order.push_back(1 - round % 2);
    } else {
      order.push_back(count >= 2 ? unit + 1 : unit);
    }
  }
  return order;
}
