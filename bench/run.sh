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
# REPEAT (default 9) rounds per size; each round runs the floor and then the
# compile, each in a fresh process, so that both see the same machine. The
# figures are medians. A last set of rounds compiles with a line budget so
# large that the readers never yield, to show what the yields cost; the
# requirements are judged on the product's budget of 20.
# SIZES (default "100000 1000000") may name other sizes; the first two are
# compared.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build/bench}
work=${2:-/tmp/vela-bench}
repeat=${REPEAT:-9}
read -r -a sizes <<<"${SIZES:-100000 1000000}"
noYields=2147483647

if [[ ! -f $build/build.ninja && ! -f $build/Makefile ]]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target gen_rule_sources floor compile_bench >/dev/null
bin=$build/bin
mkdir -p "$work"

# value KEY TEXT: the value of the first KEY=... record in TEXT.
value() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" <<<"$2" | head -n 1; }
median() { tr ' ' '\n' <<<"$*" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { tr ' ' '\n' <<<"$*" | sort -g | tail -n 1; }

declare -A bytes floorTime compileTime freeTime peak output
for n in "${sizes[@]}"; do
  src=$work/n$n
  echo "== N = $n"
  "$bin/gen_rule_sources" --entries "$n" --out "$src" | tail -n 1
  # One unmeasured pass puts the sources in the page cache for both programs.
  "$bin/floor" --src "$src" --repeat 1 >/dev/null
  floors=() compiles=() frees=() peaks=()
  for ((r = 1; r <= repeat; r++)); do
    floorOut=$("$bin/floor" --src "$src" --repeat 1)
    compileOut=$("$bin/compile_bench" --src "$src" --out "$work/out$n" --repeat 1)
    run=$(grep ' run=' <<<"$compileOut")
    echo "   round $r: floor $(value seconds "$(grep ' run=' <<<"$floorOut")") s," \
         "compile $(value seconds "$run") s (processor $(value cpu_seconds "$run") s)," \
         "peak $(value peak_bytes "$run") bytes"
    floors+=("$(value seconds "$(grep ' run=' <<<"$floorOut")")")
    compiles+=("$(value seconds "$run")")
    peaks+=("$(value peak_bytes "$run")")
    bytes[$n]=$(value source_bytes "$floorOut")
    output[$n]=$(value output_bytes "$run")
  done
  for ((r = 1; r <= repeat; r++)); do
    run=$("$bin/compile_bench" --src "$src" --out "$work/out$n" --repeat 1 --line-budget $noYields | grep ' run=')
    frees+=("$(value seconds "$run")")
  done
  floorTime[$n]=$(median "${floors[@]}")
  compileTime[$n]=$(median "${compiles[@]}")
  freeTime[$n]=$(median "${frees[@]}")
  peak[$n]=$(maximum "${peaks[@]}")
done

echo
echo "== Results (medians of $repeat rounds; $(uname -m), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)," \
     "$(date -u +%Y-%m-%dT%H:%MZ))"
printf '%9s %13s %9s %10s %8s %13s %8s %11s %15s\n' \
  N source_bytes floor_s compile_s ratio peak_bytes peak/src db_bytes no_yields_s
for n in "${sizes[@]}"; do
  awk -v n="$n" -v b="${bytes[$n]}" -v f="${floorTime[$n]}" -v c="${compileTime[$n]}" \
      -v p="${peak[$n]}" -v o="${output[$n]}" -v y="${freeTime[$n]}" \
      'BEGIN { printf "%9d %13d %9.3f %10.3f %7.2fx %13d %7.2fx %11d %8.3f (%.2fx)\n",
               n, b, f, c, c / f, p, p / b, o, y, y / f }'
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
