from hypothesis import settings

# Property tests draw the same examples on every run, so a failure reproduces as is.
settings.register_profile("ci", derandomize=True, database=None, max_examples=150, deadline=None, print_blob=True)
settings.load_profile("ci")
