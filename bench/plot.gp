# Draws docs/performance.png from the tables that bench/summarize.py --data
# wrote. Usage: gnuplot -e "data='DIR'; out='docs/performance.png'" bench/plot.gp
set terminal pngcairo size 1400,1000 font "WenQuanYi Micro Hei,11"
set output out
set multiplot layout 2,2 title "Call-queue thread and alternatives (one run, 2-core VM)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top right
set grid ytics
set xtics rotate by -25

set title "Queue throughput (million calls per second, log scale, higher is better)"
set logscale y
plot data."/throughput.dat" using 2:xtic(1) title "1 producer", \
     "" using 3 title "2 producers"
unset logscale y

set title "Synchronize round trip (microseconds, log scale, lower is better)"
set logscale y
plot data."/roundtrip.dat" using 2:xtic(1) title "median", "" using 3 title "99th percentile"
unset logscale y

set title "Backlog drain (nanoseconds per call, lower is better)"
set style data linespoints
set logscale x
set xtics norotate
set format x "10^{%L}"
set yrange [0:*]
plot data."/drain.dat" using 1:2 title "Brisk" lw 2, "" using 1:3 title "Textbook" lw 2, \
     "" using 1:4 title "Asio" lw 2
unset logscale x
set format x "%g"
set autoscale y

set title "Memory per pending queued call (bytes, lower is better)"
set yrange [0:*]
set style data histograms
set xtics rotate by -25
plot data."/memory.dat" using 2:xtic(1) title "bytes per call"
unset multiplot
