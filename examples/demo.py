"""A tour of what korvel does today."""

import korvel

print(f"korvel {korvel.__version__}")
