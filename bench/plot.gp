# Draws docs/performance.png from the tables that bench/summarize.py --data
# wrote: every bar is the median over the rounds, its error bar runs from the
# smallest to the largest round.
# Usage: gnuplot -e "data='DIR'; out='docs/performance.png'" bench/plot.gp
set terminal pngcairo size 2000,1000 font "WenQuanYi Micro Hei,11"
set output out
subtitle = system("cat '".data."/title.txt'")
set multiplot layout 2,4 title "Call-queue thread and alternatives (".subtitle.")"
set style data histograms
set style histogram errorbars gap 1 lw 1
set style fill solid 0.8 border -1
set key below horizontal
set grid ytics
set xtics rotate by -25

set title "Queue throughput, idle\n(million calls per second, log scale, higher is better)"
set logscale y
plot data."/throughput-idle.dat" using 2:3:4:xtic(1) title "1 producer", \
     "" using 5:6:7 title "2 producers"

set title "Queue throughput, every core busy\n(million calls per second, log scale, higher is better)"
plot data."/throughput-loaded.dat" using 2:3:4:xtic(1) title "1 producer", \
     "" using 5:6:7 title "2 producers"

set title "Synchronize round trip, idle\n(microseconds, log scale, lower is better)"
plot data."/roundtrip-idle.dat" using 2:3:4:xtic(1) title "median", \
     "" using 5:6:7 title "99th percentile"

set title "Synchronize round trip, every core busy\n(microseconds, log scale, lower is better)"
plot data."/roundtrip-loaded.dat" using 2:3:4:xtic(1) title "median", \
     "" using 5:6:7 title "99th percentile"
unset logscale y

set title "Backlog drain\n(nanoseconds per call, lower is better)"
set logscale x
set xrange [500:2e6]
set xtics norotate
set format x "10^{%L}"
set yrange [0:*]
plot data."/drain.dat" using 1:2:3:4 with yerrorlines title "Brisk" lw 2, \
     "" using 1:5:6:7 with yerrorlines title "Textbook" lw 2, \
     "" using 1:8:9:10 with yerrorlines title "Asio" lw 2
unset logscale x
set autoscale x
set format x "%g"
set xtics rotate by -25

set title "Enqueue with the worker held, 10^6 appends\n(nanoseconds per append, lower is better)"
plot data."/enqueue.dat" using 2:3:4:xtic(1) title "first fill", \
     "" using 5:6:7 title "second fill"

set title "Memory per pending queued call\n(bytes, lower is better)"
plot data."/memory.dat" using 2:3:4:xtic(1) title "bytes per call"

set title "Wake-up of a parked worker\n(microseconds, log scale, lower is better)"
set logscale y
set yrange [*:*]
plot data."/wakeup.dat" using 2:3:4:xtic(1) title "median", \
     "" using 5:6:7 title "99th percentile"
unset multiplot
