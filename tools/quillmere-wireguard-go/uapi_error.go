package main

import "fmt"

// UapiError is a failure answered on the UAPI as "errno=" followed by Code (a negated errno).
type UapiError struct {
	Code int64
	Err  error
}

func uapiErrorf(code int64, format string, args ...any) *UapiError {
	return &UapiError{Code: code, Err: fmt.Errorf(format, args...)}
}

func (e *UapiError) Error() string    { return fmt.Sprintf("UAPI error %d: %v", e.Code, e.Err) }
func (e *UapiError) Unwrap() error    { return e.Err }
func (e *UapiError) ErrorCode() int64 { return e.Code }
