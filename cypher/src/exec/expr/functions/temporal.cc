// The temporal entry points of the function library: which arguments each
// temporal name evaluates, handing the values to the temporal bodies
// (temporal/temporal.h) with the lower-cased name.
#include "temporal/temporal.h"
#include "exec/expr/functions/internal.h"

namespace quilfen::expr::fn {

// date, time, localtime, datetime, localdatetime and duration: only the first
// argument is evaluated; without one, the current value (duration: null).
EvalResult temporal_constructor(Call& c) {
  std::string_view n = c.name;
  if (c.count() == 0)
    return n == "duration" ? Value::null()
                           : temporal::current_temporal(n, c.args.statement_clock());
  QF_ASSIGN_OR_RETURN(Value v, c.arg(0));
  if (n == "date") return temporal::date_fn(v);
  if (n == "time") return temporal::time_fn(v);
  if (n == "localtime") return temporal::localtime_fn(v);
  if (n == "datetime") return temporal::datetime_fn(v);
  if (n == "localdatetime") return temporal::localdatetime_fn(v);
  return temporal::duration_fn(v);
}

// The fifteen clock names: a null first argument gives null; any other
// value is dropped.
EvalResult temporal_clock(Call& c) {
  if (c.count() > 0) {
    QF_ASSIGN_OR_RETURN(Value v, c.arg(0));
    if (v.is_null()) return v;
  }
  return temporal::current_temporal(c.name, c.args.statement_clock());
}

EvalResult temporal_truncate(Call& c) {
  QF_ASSIGN_OR_RETURN(Value unit, c.arg(0));
  Value value;
  if (c.count() >= 2) {
    QF_ASSIGN_OR_RETURN(value, c.arg(1));
  }
  std::optional<Value> fields;
  if (c.count() >= 3) {
    QF_ASSIGN_OR_RETURN(fields, c.arg(2));
  }
  return temporal::truncate_temporal(c.name, unit, value, fields ? &*fields : nullptr);
}

EvalResult from_epoch(Call& c) {
  QF_ASSIGN_OR_RETURN(Value seconds, c.arg(0));
  QF_ASSIGN_OR_RETURN(Value nanoseconds, c.arg(1));
  return temporal::datetime_fromepoch(seconds, nanoseconds);
}

EvalResult from_epoch_millis(Call& c) {
  QF_ASSIGN_OR_RETURN(Value millis, c.arg(0));
  return temporal::datetime_fromepochmillis(millis);
}

EvalResult duration_between(Call& c) {
  QF_ASSIGN_OR_RETURN(Value a, c.arg(0));
  QF_ASSIGN_OR_RETURN(Value b, c.arg(1));
  if (a.is_null() || b.is_null()) return Value::null();
  return temporal::duration_between(c.name, a, b);
}

}  // namespace quilfen::expr::fn
