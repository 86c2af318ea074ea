"""Tournaments: many independent matches, each in its own (sandboxed) process.

plan      the list of jobs (one match each) and the plan file
settings  what every match process is started with (limits, Python, match script)
sandbox   the bubblewrap command line and resource limits of one match
job       runs one job and writes its result file next to its replay
match_job the script that plays the match inside the sandbox
host_page the shared page through which a match process reports to its host
ending    what a match's ending means: the exit codes, the engine's lines, the verdict
store     the SQLite results database (one row per match)
pool      runs jobs on the local cores with a progress line
ratings   standings: Bradley-Terry ratings and W/L/D tables
slurm     submits a plan as one Slurm job array
"""
