# Page benchmarks (pages.sh) drive the service executable with wrk against nginx and pgbench
# references; they need no executable of their own.
