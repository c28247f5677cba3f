"""python -m vqk [PROJECT]: the application on a project file or the sample project."""
from vqk.launcher import main

raise SystemExit(main())
