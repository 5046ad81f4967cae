#!/usr/bin/env bash
# The benchmark of compile, install and load, for every shape of rule sources
# at every size, in this one run. For each shape and size it generates the
# sources and runs REPEAT rounds; each round runs, each in a fresh process:
#   floor     read, split, hash and sort the sources (the compile's yardstick);
#   compile   KovaDataCompiler::Compile as the install calls it;
#   install   InstallRulesDatabase as `kovac install` runs it (compile, check
#             load, replacement under the lock, statistics);
#   read      the compiled database read from the page cache (the load's
#             yardstick);
#   load      ConfigurationMgr::LoadConfigFile of that database.
# It prints one table of medians, ratios and peaks, and then how each goal
# fares on the worst shape and size:
#   - the compile takes at most 1.5x the floor (the hosts shape: keep it
#     below 1x), with a peak of at most 3x the source bytes;
#   - the install takes at most 1.3x the compile, with a peak of at most the
#     compile's peak plus the database's size (i/c against the compile run
#     on its own; i/own against the install's own compile, timed within the
#     same run, which the pacing's variation from run to run leaves out);
#   - the load takes at most 5x reading the file.
#
#   bench/run.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR (default build/bench) is configured if needed and the programs
# are built in it (the default build type, RelWithDebInfo). WORK_DIR (default
# /tmp/vela-bench) receives the generated sources, the databases and the data
# directories of the installs (about 0.95 GB for the defaults).
# REPEAT (default 5) rounds per shape and size; the figures are medians, the
# peaks the largest of the rounds. SIZES (default "100000 1000000") and
# SHAPES (default "mixed hosts wildcard safelist targets", see
# gen_rule_sources) choose the sets. Every round also runs a compile with a
# line budget so large that the readers never yield, as `kovac compile` runs
# by default (the "no yields" column; NO_YIELDS=0 leaves it out). A second
# table gives the processor time of each timed part, in user mode and in the
# kernel: on a virtual machine the kernel's share (page faults and the
# clearing of fresh pages) varies from run to run far more than the
# program's own work, so the user-time ratio shows what the code costs. With
# the defaults a run takes about three minutes (167 s on the loaded shared
# machine).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build/bench}
work=${2:-/tmp/vela-bench}
repeat=${REPEAT:-5}
read -r -a sizes <<<"${SIZES:-100000 1000000}"
read -r -a shapes <<<"${SHAPES:-mixed hosts wildcard safelist targets}"
noYields=${NO_YIELDS:-1}
noYieldBudget=2147483647

if [[ ! -f $build/build.ninja && ! -f $build/Makefile ]]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target gen_rule_sources floor compile_bench install_bench load_bench kovac >/dev/null
bin=$build/bin
mkdir -p "$work"

# value KEY TEXT: the value of the first KEY=... record in TEXT.
value() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" <<<"$2" | head -n 1; }
median() { tr ' ' '\n' <<<"$*" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { tr ' ' '\n' <<<"$*" | sort -g | tail -n 1; }
# run KEY OUTPUT: the first record of OUTPUT whose word is KEY and that has run=.
run() { grep "^$1 run=" <<<"$2" | head -n 1; }

started=$(date +%s)
rows=()
timeRows=()
for shape in "${shapes[@]}"; do
  for n in "${sizes[@]}"; do
    set=$shape-n$n
    src=$work/src-$set
    out=$work/out-$set
    data=$work/data-$set
    echo "== $shape, N = $n"
    "$bin/gen_rule_sources" --shape "$shape" --entries "$n" --out "$src" | tail -n 1
    # One unmeasured pass puts the sources in the page cache for every program.
    sourceBytes=$(value source_bytes "$("$bin/floor" --src "$src" --repeat 1)")
    floors=() compiles=() compilePeaks=() installs=() installPeaks=() installOwn=() reads=() loads=() loadPeaks=() frees=()
    floorUser=() floorSys=() compileUser=() compileSys=() freeUser=() freeSys=() loadUser=() loadSys=()
    for ((r = 1; r <= repeat; r++)); do
      f=$(run floor "$("$bin/floor" --src "$src" --repeat 1)")
      c=$(run compile "$("$bin/compile_bench" --src "$src" --out "$out" --repeat 1)")
      i=$(run install "$("$bin/install_bench" --src "$src" --data "$data" --repeat 1)")
      loadOut=$("$bin/load_bench" --db "$out/qtrw.dat" --repeat 1)
      rd=$(run read "$loadOut")
      ld=$(run load "$loadOut")
      floors+=("$(value seconds "$f")")
      compiles+=("$(value seconds "$c")")
      compilePeaks+=("$(value peak_bytes "$c")")
      installs+=("$(value seconds "$i")")
      installPeaks+=("$(value peak_bytes "$i")")
      installOwn+=("$(value own_ratio "$i")")
      reads+=("$(value seconds "$rd")")
      loads+=("$(value seconds "$ld")")
      loadPeaks+=("$(value peak_bytes "$ld")")
      floorUser+=("$(value user_seconds "$f")") floorSys+=("$(value system_seconds "$f")")
      compileUser+=("$(value user_seconds "$c")") compileSys+=("$(value system_seconds "$c")")
      loadUser+=("$(value user_seconds "$ld")") loadSys+=("$(value system_seconds "$ld")")
      dbBytes=$(value output_bytes "$c")
      loadCalls=$(value reads "$ld")
      echo "   round $r: floor $(value seconds "$f") s, compile $(value seconds "$c") s" \
           "(processor $(value cpu_seconds "$c") s, peak $(value peak_bytes "$c")), install $(value seconds "$i") s" \
           "(peak $(value peak_bytes "$i"), $(value own_ratio "$i")x its compile), read $(value seconds "$rd") s, load $(value seconds "$ld") s" \
           "($loadCalls reads)"
    done
    if [[ $(value output_bytes "$i") != "$dbBytes" ]]; then
      echo "run.sh: the install's database and the compile's differ in size" >&2
      exit 1
    fi
    free=-
    if [[ $noYields == 1 ]]; then
      for ((r = 1; r <= repeat; r++)); do
        c=$(run compile "$("$bin/compile_bench" --src "$src" --out "$out" --repeat 1 --line-budget $noYieldBudget)")
        frees+=("$(value seconds "$c")")
        freeUser+=("$(value user_seconds "$c")") freeSys+=("$(value system_seconds "$c")")
      done
      free=$(median "${frees[@]}")
    fi
    times="$shape $n $(median "${floorUser[@]}") $(median "${floorSys[@]}") $(median "${compileUser[@]}")"
    times+=" $(median "${compileSys[@]}") $(median "${loadUser[@]}") $(median "${loadSys[@]}")"
    if [[ $noYields == 1 ]]; then
      times+=" $(median "${freeUser[@]}") $(median "${freeSys[@]}")"
    else
      times+=" - -"
    fi
    timeRows+=("$times")
    row="$shape $n $sourceBytes $dbBytes $(median "${floors[@]}") $(median "${compiles[@]}")"
    row+=" $(maximum "${compilePeaks[@]}") $(median "${installs[@]}") $(maximum "${installPeaks[@]}")"
    row+=" $(median "${reads[@]}") $(median "${loads[@]}") $(maximum "${loadPeaks[@]}") $loadCalls $free"
    row+=" $(median "${installOwn[@]}")"
    rows+=("$row")
  done
done

echo
echo "== Results: medians of $repeat rounds; $(uname -m), $(nproc) CPUs, load average" \
     "$(cut -d' ' -f1-3 /proc/loadavg) at the end, $(date -u +%Y-%m-%dT%H:%MZ), $(( $(date +%s) - started )) s"
printf '%s\n' "${rows[@]}" | awk '
  function mb(b) { return b / 1e6 }
  BEGIN {
    printf "%-9s %9s %8s %7s %8s %8s %6s %8s %9s %6s %9s %6s %8s %8s %7s %8s %9s %9s\n",
      "shape", "N", "src_MB", "db_MB", "floor_s", "compile", "c/fl", "c_peakMB", "peak/src",
      "install", "i/c", "i/own", "i_peakMB", "i/(c+db)", "read_s", "load_s", "load/read", "load_MB"
  }
  {
    shape = $1; n = $2; src = $3; db = $4; fl = $5; c = $6; cp = $7; i = $8; ip = $9
    rd = $10; ld = $11; lp = $12; calls = $13; free = $14; own = $15
    printf "%-9s %9d %8.1f %7.1f %8.3f %8.3f %5.2fx %8.1f %8.2fx %6.3f %8.2fx %5.2fx %8.1f %7.2fx %8.4f %8.3f %8.1fx %9.1f",
      shape, n, mb(src), mb(db), fl, c, c / fl, mb(cp), cp / src, i, i / c, own, mb(ip), ip / (cp + db),
      rd, ld, ld / rd, mb(lp)
    if (free != "-") printf "  no yields %.3f s (%.2fx)", free, free / fl
    printf "\n"
  }'

echo
echo "== Processor time of the timed parts (medians; user / system seconds)"
printf '%s\n' "${timeRows[@]}" | awk '
  BEGIN {
    printf "%-9s %9s %17s %17s %9s %17s %9s %17s\n", "shape", "N", "floor u/s", "compile u/s",
      "c/fl user", "no yields u/s", "nf/fl usr", "load u/s"
  }
  {
    printf "%-9s %9d %8.3f/%-8.3f %8.3f/%-8.3f %8.2fx", $1, $2, $3, $4, $5, $6, ($3 > 0 ? $5 / $3 : 0)
    if ($9 != "-") printf " %8.3f/%-8.3f %8.2fx", $9, $10, ($3 > 0 ? $9 / $3 : 0)
    else printf " %17s %9s", "-", "-"
    printf " %8.4f/%-8.4f\n", $7, $8
  }'

# The goals, each on its worst shape and size.
printf '%s\n' "${rows[@]}" | awk '
  function worst(key, value, where) {
    if (!(key in w) || value > w[key]) { w[key] = value; at[key] = where }
  }
  function verdict(key, limit, text) {
    if (!(key in w)) return
    printf "%-44s %7.2fx (%s): %s\n", text, w[key], at[key], w[key] <= limit ? "met" : "NOT MET"
  }
  {
    where = $1 " N=" $2
    if ($1 == "hosts") worst("hosts", $6 / $5, where); else worst("compile", $6 / $5, where)
    if ($14 != "-") {
      if ($1 == "hosts") worst("hostsFree", $14 / $5, where); else worst("compileFree", $14 / $5, where)
    }
    worst("peak", $7 / $3, where)
    worst("install", $8 / $6, where)
    worst("installOwn", $15, where)
    worst("installPeak", $9 / ($7 + $4), where)
    worst("load", $11 / $10, where)
  }
  END {
    print ""
    verdict("compile", 1.5, "compile <= 1.5x floor (the install pacing)")
    verdict("compileFree", 1.5, "compile <= 1.5x floor (no yields)")
    verdict("hosts", 1.0, "hosts compile < 1x floor (the install pacing)")
    verdict("hostsFree", 1.0, "hosts compile < 1x floor (no yields)")
    verdict("peak", 3, "compile peak <= 3x source bytes")
    verdict("install", 1.3, "install <= 1.3x compile")
    verdict("installOwn", 1.3, "install <= 1.3x its own compile (same run)")
    verdict("installPeak", 1, "install peak <= compile peak + database")
    verdict("load", 5, "load <= 5x reading the file")
  }'
