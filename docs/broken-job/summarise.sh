#!/bin/sh
# Sums up the solver's output.
exec awk '{ s += $1 } END { print s }' solver.out
