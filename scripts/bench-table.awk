# Turns the lines scripts/bench gathered into its tables (markdown). Input lines, RUN counting
# the fresh appliances of one size:
#   MB RUN start_ns N | MB RUN record MS TEXT | MB RUN wall_ms MS | MB RUN self_hwm_kib K
#   MB RUN tree_rss_kib K | MB RUN exit S | MB RUN extractor xz_exit NS RSS_KIB
#   MB RUN floor_extract_ms MS | MB RUN floor_images_ms MS | MB RUN verify_ms MS result R
#   MB RUN bare_us US | ir NAME COUNT
# Times are medians over the runs (the floor's over all its rounds); peaks and the delay
# after the extractor's end are the worst run's.
function add(key, value) { values[key, ++count[key]] = value }
function median(key,    i, j, n, t, a) {
    n = count[key]
    for (i = 1; i <= n; i++) a[i] = values[key, i]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n == 0 ? 0 : n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function worst(key,    i, w) {
    w = ""
    for (i = 1; i <= count[key]; i++) if (w == "" || values[key, i] > w) w = values[key, i]
    return w
}
$1 == "ir" { ir[$2] = $3; next }
{
    mb = $1; run = mb SUBSEP $2
    if (!(mb in seen)) { seen[mb] = 1; sizes[++n] = mb }
    if (!(run in runs)) { runs[run] = 1; runList[mb, ++runCount[mb]] = run }
}
$3 == "start_ns" { start[run] = $4 }
$3 == "record" {
    t = $4; r = $5
    if (!((run, "firstP") in at) && r ~ /^P:/) at[run, "firstP"] = t
    if (!((run, "firstC") in at) && r ~ /^C:/) at[run, "firstC"] = t
    # The staging's end: its last record, or the first of the result where the two come
    # too close together to be told apart.
    if (r == "C:100:" || (r ~ /^R:/ && !((run, "C100") in at))) at[run, "C100"] = t
    times[run, ++records[run]] = t
}
$3 == "wall_ms" { wall[run] = $4; add(mb SUBSEP "wall", $4) }
$3 == "self_hwm_kib" { add(mb SUBSEP "hwm", $4) }
$3 == "tree_rss_kib" { add(mb SUBSEP "tree", $4) }
$3 == "exit" { add(mb SUBSEP "exit", $4) }
$3 == "extractor" { xzExit[run] = $5; add(mb SUBSEP "xzrss", $6) }
$3 == "floor_extract_ms" { add(mb SUBSEP "floorX", $4) }
$3 == "floor_images_ms" { add(mb SUBSEP "floorI", $4) }
$3 == "verify_ms" { add(mb SUBSEP "verify", $4) }
$3 == "bare_us" { add(mb SUBSEP "bare", $4 / 1000) }
END {
    for (i = 1; i <= n; i++) {
        m = sizes[i]
        for (k = 1; k <= runCount[m]; k++) {
            run = runList[m, k]
            e = (xzExit[run] - start[run]) / 1e6; after = ""
            for (j = 1; j <= records[run]; j++) if (times[run, j] >= e) { after = times[run, j] - e; break }
            add(m SUBSEP "seen", after)
            add(m SUBSEP "analysis", at[run, "firstP"])
            add(m SUBSEP "boot", at[run, "firstC"] - at[run, "firstP"])
            add(m SUBSEP "staging", at[run, "C100"] - at[run, "firstC"])
            add(m SUBSEP "post", wall[run] - at[run, "C100"])
        }
    }
    print "| system archive | runs | update (pauses skipped) | floor: extraction + sync | floor: images, syncs, checksums | update / floor | target |"
    print "|---|---|---|---|---|---|---|"
    for (i = 1; i <= n; i++) {
        m = sizes[i]; f = median(m SUBSEP "floorX") + median(m SUBSEP "floorI")
        printf "| %d MB | %d (exit %s) | %.0f ms | %.0f ms | %.0f ms | %.2f | at most 1.10 |\n", m, runCount[m], worst(m SUBSEP "exit"), median(m SUBSEP "wall"), median(m SUBSEP "floorX"), median(m SUBSEP "floorI"), median(m SUBSEP "wall") / f
    }
    print ""
    print "| system archive | updater's peak memory | peak of it and its children | extractor's peak | target |"
    print "|---|---|---|---|---|"
    for (i = 1; i <= n; i++) {
        m = sizes[i]
        printf "| %d MB | %.1f MiB | %.1f MiB | %.1f MiB | updater at most 8 MiB |\n", m, worst(m SUBSEP "hwm") / 1024, worst(m SUBSEP "tree") / 1024, worst(m SUBSEP "xzrss") / 1024
    }
    print ""
    print "| system archive | extractor's end seen after (worst run) | target |"
    print "|---|---|---|"
    for (i = 1; i <= n; i++) {
        m = sizes[i]
        printf "| %d MB | %.1f ms | at most 50 ms |\n", m, worst(m SUBSEP "seen")
    }
    print ""
    print "| system archive | analysis | boot media | staging | post-actions |"
    print "|---|---|---|---|---|"
    for (i = 1; i <= n; i++) {
        m = sizes[i]
        printf "| %d MB | %.0f ms | %.0f ms | %.0f ms | %.0f ms |\n", m, median(m SUBSEP "analysis"), median(m SUBSEP "boot"), median(m SUBSEP "staging"), median(m SUBSEP "post")
    }
    print ""
    print "| verification of two 256 MiB images (appliances of) | the program | the bare checksum tool | ratio | target |"
    print "|---|---|---|---|---|"
    for (i = 1; i <= n; i++) {
        m = sizes[i]
        printf "| %d MB | %.1f ms | %.1f ms | %.3f | at most 1.05 |\n", m, median(m SUBSEP "verify"), median(m SUBSEP "bare"), median(m SUBSEP "verify") / median(m SUBSEP "bare")
    }
    print ""
    print "| instructions (callgrind) | count |"
    print "|---|---|"
    printf "| key-value reader, last key of a 10,000-line file | %d |\n", ir["keyvalue"]
    printf "| 10,000 list appends and 10,000 hash stores | %d |\n", ir["lists"]
    printf "| 10,000 Unicode case-insensitive comparisons | %d |\n", ir["unicode"]
}
