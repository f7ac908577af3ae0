// Report store: the one connection to the report database and the hourly row.
#pragma once
