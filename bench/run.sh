#!/usr/bin/env bash
# The compile benchmark: generates N = 100,000 and N = 1,000,000 rule-source
# sets, runs the floor program and the compile on each in this one run, and
# prints the figures and whether the requirements hold:
#   - at N = 1,000,000 the compile takes at most 2x the floor's time;
#   - 10x more entries cost at most 12x more time;
#   - the peak memory stays below 4x the bytes of the rule sources.
#
#   bench/run.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR (default build/bench) is configured if needed and the three
# programs are built in it (the default build type, RelWithDebInfo). WORK_DIR
# (default /tmp/vela-bench) receives the generated sources and the databases.
# REPEAT (default 5) runs of each program per size; the figures are medians.
# SIZES (default "100000 1000000") may name other sizes; the first two are
# compared.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build/bench}
work=${2:-/tmp/vela-bench}
repeat=${REPEAT:-5}
read -r -a sizes <<<"${SIZES:-100000 1000000}"

if [[ ! -f $build/build.ninja && ! -f $build/Makefile ]]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target gen_rule_sources floor compile_bench >/dev/null
bin=$build/bin
mkdir -p "$work"

# value KEY LINE: the value of KEY=... in a "key=value" record.
value() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" <<<"$2"; }

declare -A bytes floorTime compileTime peak output
for n in "${sizes[@]}"; do
  src=$work/n$n
  echo "== N = $n"
  "$bin/gen_rule_sources" --entries "$n" --out "$src" | tail -n 1
  # One unmeasured pass puts the sources in the page cache for both programs.
  "$bin/floor" --src "$src" --repeat 1 >/dev/null
  floorOut=$("$bin/floor" --src "$src" --repeat "$repeat")
  compileOut=$("$bin/compile_bench" --src "$src" --out "$work/out$n" --repeat "$repeat")
  grep ' run=' <<<"$floorOut"$'\n'"$compileOut" | sed 's/^/   /'
  floorSummary=$(grep median_seconds <<<"$floorOut")
  compileSummary=$(grep median_seconds <<<"$compileOut")
  bytes[$n]=$(value source_bytes "$(grep source_bytes <<<"$floorOut")")
  floorTime[$n]=$(value median_seconds "$floorSummary")
  compileTime[$n]=$(value median_seconds "$compileSummary")
  peak[$n]=$(value peak_bytes "$compileSummary")
  output[$n]=$(value output_bytes "$compileSummary")
done

echo
echo "== Results (median of $repeat runs each; $(uname -m), $(nproc) CPUs, $(date -u +%Y-%m-%dT%H:%MZ))"
printf '%10s %14s %12s %12s %10s %14s %12s %12s\n' \
  N source_bytes floor_s compile_s ratio peak_bytes peak/source db_bytes
for n in "${sizes[@]}"; do
  awk -v n="$n" -v b="${bytes[$n]}" -v f="${floorTime[$n]}" -v c="${compileTime[$n]}" \
      -v p="${peak[$n]}" -v o="${output[$n]}" \
      'BEGIN { printf "%10d %14d %12.3f %12.3f %9.2fx %14d %11.2fx %12d\n", n, b, f, c, c / f, p, p / b, o }'
done

if (( ${#sizes[@]} >= 2 )); then
  small=${sizes[0]}
  large=${sizes[1]}
  awk -v ns="$small" -v nl="$large" \
      -v cs="${compileTime[$small]}" -v cl="${compileTime[$large]}" -v fl="${floorTime[$large]}" \
      -v ps="${peak[$small]}" -v pl="${peak[$large]}" -v bs="${bytes[$small]}" -v bl="${bytes[$large]}" '
    function verdict(ok) { return ok ? "met" : "NOT MET" }
    BEGIN {
      scale = cl / cs
      printf "\ncompile time N=%d / N=%d: %.2fx for %.0fx the entries\n", nl, ns, scale, nl / ns
      printf "requirement compile <= 2x floor at N=%d: %.2fx, %s\n", nl, cl / fl, verdict(cl <= 2 * fl)
      printf "requirement 10x entries <= 12x time: %.2fx, %s\n", scale, verdict(scale <= 12 * (nl / ns) / 10)
      worst = (pl / bl > ps / bs) ? pl / bl : ps / bs
      printf "requirement peak < 4x source bytes: at most %.2fx, %s\n", worst, verdict(worst < 4)
    }'
fi
