// The registry of platform error codes this service answers with, their fixed messages, and the
// predefined response errors shared by every request.
//
// Codes have nine digits; the first five name the group. Messages marked "format" are fmt format
// strings ("{}" where a value is filled in). Codes without a message constant are raised with an
// empty message, so callers see the catalogue text or the wrapped error's text.
#pragma once

#include <cstdint>

#include "errors/error.h"

namespace errors {

// 10001: tokens.
inline constexpr int64_t kCodeTokenParse = 100010001;  // message: the verifier's error text
inline constexpr int64_t kCodeTokenInvalid = 100010002;
inline constexpr char kMsgTokenInvalid[] = "无效令牌或者签名方法";
inline constexpr int64_t kCodeTokenStore = 100010003;
inline constexpr char kMsgTokenStore[] = "store错误,{}";  // format: the store's error
inline constexpr int64_t kCodeTokenSign = 100010004;      // message: the signer's error text

// 10002: request reading.
inline constexpr int64_t kCodeRequestParse = 100020001;
inline constexpr char kMsgRequestDecode[] = "解析请求参数发生错误 - {}";  // format
inline constexpr char kMsgRequestEncode[] = "替换图片项目标识时序列化请求参数发生错误 - {}";
inline constexpr char kMsgRequestQuote[] = "替换特殊符号时解序列化请求参数发生错误 - {}";

// 10003: resources and routes.
inline constexpr int64_t kCodeDatabase = 100030001;
inline constexpr int64_t kCodeNotFound = 100030002;
inline constexpr char kMsgNotFound[] = "资源不存在";
inline constexpr int64_t kCodeNoRoute = 100030003;
inline constexpr char kMsgNoRoute[] = "未找到请求路由";
inline constexpr int64_t kCodeTooManyRequests = 100030004;
inline constexpr char kMsgTooManyRequests[] = "请求过于频繁";
// A road's queue is full: 503, the road's name in the text.
inline constexpr int64_t kCodeBusy = 100030005;
inline constexpr char kMsgBusy[] = "服务繁忙,{}任务队列已满,请稍后重试";  // format

// 10004: scripts.
inline constexpr int64_t kCodeScriptSetGlobal = 100040001;
inline constexpr int64_t kCodeScriptLibrary = 100040002;
inline constexpr int64_t kCodeScriptEval = 100040003;
inline constexpr int64_t kCodeScriptNoHandler = 100040004;
inline constexpr char kMsgScriptNoHandler[] = "脚本函数handler未找到";
inline constexpr int64_t kCodeScriptHandlerThrow = 100040005;

// Shared by several "empty record" codes of the groups below.
inline constexpr char kMsgDataEmpty[] = "数据为空";

// 13001: driver operations.
inline constexpr int64_t kCodeDriverDebugBody = 130010007;
inline constexpr int64_t kCodeDriverServiceNotFound = 130010012;
inline constexpr char kMsgDriverServiceNotFound[] = "未找到运行的驱动服务";
inline constexpr int64_t kCodeDriverExchange = 130010013;
inline constexpr int64_t kCodeDriverNoUsableInstance = 130010014;
inline constexpr char kMsgDriverNoUsableInstance[] = "查询的可用驱动实例列表都为空";
inline constexpr int64_t kCodeDriverBatchNoTableId = 130010015;
inline constexpr char kMsgDriverBatchNoTableId[] = "指令配置中工作表id为空";
inline constexpr int64_t kCodeDriverBatchConfig = 130010016;
inline constexpr int64_t kCodeDriverBatchNoRecords = 130010017;
inline constexpr char kMsgDriverBatchNoRecords[] = "绑定的资产或者筛选出的资产为空";
inline constexpr int64_t kCodeDriverBatchNoCommandType = 130010018;
inline constexpr char kMsgDriverBatchNoCommandType[] = "指令配置中类型未找到";
inline constexpr int64_t kCodeDriverGroupSchemas = 130010019;
inline constexpr int64_t kCodeDriverValueEmpty = 130010020;
inline constexpr char kMsgDriverValueEmpty[] = "原始值为空";
inline constexpr int64_t kCodeDriverValueMapping = 130010021;
inline constexpr int64_t kCodeDriverValueNotNumber = 130010022;
inline constexpr char kMsgDriverValueNotNumber[] = "值非数字";
inline constexpr int64_t kCodeDriverValueDecimals = 130010023;
inline constexpr int64_t kCodeDriverInstanceConfig = 130010024;
inline constexpr int64_t kCodeDriverServiceEmpty = 130010026;
inline constexpr char kMsgDriverServiceEmpty[] = "服务为空";
inline constexpr int64_t kCodeDriverSend = 130010027;
inline constexpr int64_t kCodeDriverTimeout = 130010028;
inline constexpr char kMsgDriverTimeout[] = "发送grpc请求响应超时";
inline constexpr int64_t kCodeDriverDecode = 130010029;
inline constexpr int64_t kCodeDriverAnswerError = 130010030;  // message: the driver's error text
inline constexpr int64_t kCodeDriverInstanceReload = 130010031;
// Text of the wrapped error (the message stays empty): instance id, start error.
inline constexpr char kMsgDriverInstanceReload[] = "执行实例 {} 重载错误,{}";  // format
inline constexpr int64_t kCodeDriverInstructStore = 130010032;
inline constexpr int64_t kCodeDriverRelationStore = 130010033;
inline constexpr int64_t kCodeDriverTableSchema = 130010034;
inline constexpr int64_t kCodeDriverParamScript = 130010035;
inline constexpr int64_t kCodeDriverCommandEncode = 130010036;
inline constexpr int64_t kCodeDriverDeviceServiceNotFound = 130010037;
inline constexpr char kMsgDriverDeviceServiceNotFound[] = "未找到运行设备采集的驱动服务";
inline constexpr int64_t kCodeDriverServiceIdFormat = 130010038;
inline constexpr char kMsgDriverServiceIdFormat[] = "服务id格式不正确";
inline constexpr int64_t kCodeDriverDeviceFetch = 130010039;
inline constexpr int64_t kCodeDriverDeviceNotFound = 130010040;
inline constexpr char kMsgDriverDeviceNotFound[] = "未查询到 {} 设备 {} 记录";  // format: table, id
inline constexpr int64_t kCodeDriverCommandNotFound = 130010041;
inline constexpr char kMsgDriverCommandNotFound[] = "未找到指令";
inline constexpr int64_t kCodeDriverTagEncode = 130010042;
inline constexpr int64_t kCodeDriverTagNotFound = 130010043;
inline constexpr char kMsgDriverTagNotFound[] = "未找到数据点";
inline constexpr int64_t kCodeDriverOperationLog = 130010044;
inline constexpr int64_t kCodeDriverCatalogueSign = 130010045;
inline constexpr int64_t kCodeDriverCatalogueErrorDecode = 130010046;
inline constexpr int64_t kCodeDriverCatalogueError = 130010047;  // message: the catalogue's
inline constexpr int64_t kCodeDriverCatalogueRequest = 130010048;
inline constexpr int64_t kCodeDriverInstallNoInstanceId = 130010049;
inline constexpr char kMsgDriverInstallNoInstanceId[] = "实例id为空";
inline constexpr int64_t kCodeDriverAutoReloadSetup = 130010050;
inline constexpr int64_t kCodeDriverBatchTooLarge = 130010051;
inline constexpr char kMsgDriverBatchTooLarge[] = "批量执行的数据条数{}超过上限{}";  // format

// 13002: driver events.
inline constexpr int64_t kCodeEventQueryParam = 130020006;
inline constexpr int64_t kCodeEventEmpty = 130020008;  // kMsgDataEmpty
inline constexpr int64_t kCodeEventTableRead = 130020009;
inline constexpr int64_t kCodeEventFieldConvert = 130020010;  // field `time` or `tableData`
inline constexpr int64_t kCodeEventRecordNoId = 130020011;    // field `tableData`
inline constexpr char kMsgEventRecordNoId[] = "参数中id不存在或非字符串格式";
inline constexpr int64_t kCodeEventValueForm = 130020012;  // field `tableData`, empty message
inline constexpr int64_t kCodeEventTableSchema = 130020013;
inline constexpr int64_t kCodeEventRecordData = 130020014;

// 13003: driver instances.
inline constexpr int64_t kCodeInstanceQueryParam = 130030006;
inline constexpr int64_t kCodeInstanceDriverTypeEmpty = 130030008;  // field `driverType`
inline constexpr char kMsgInstanceDriverTypeEmpty[] = "驱动类型不能为空";
inline constexpr int64_t kCodeInstanceRunMode = 130030009;  // field `runMode`
inline constexpr char kMsgInstanceRunMode[] = "运行模式不是[One,Cluster,node]之一";
inline constexpr int64_t kCodeInstanceDistributed = 130030010;  // field `distributed`
inline constexpr char kMsgInstanceDistributed[] = "分配方式不是[all,average,customized]之一";
inline constexpr int64_t kCodeInstanceIdEmpty = 130030011;  // field `id`
inline constexpr char kMsgInstanceIdEmpty[] = "驱动实例编号为空";
inline constexpr int64_t kCodeInstanceIdTaken = 130030012;  // field `id`
inline constexpr char kMsgInstanceIdTaken[] = "驱动实例编号已被占用";
inline constexpr int64_t kCodeInstanceNameEmpty = 130030013;  // field `name`
inline constexpr char kMsgInstanceNameEmpty[] = "驱动实例名称为空";
inline constexpr int64_t kCodeInstanceIdCheck = 130030014;    // field `id`
inline constexpr int64_t kCodeInstanceNameCheck = 130030015;  // field `name`
inline constexpr int64_t kCodeInstanceNameTaken = 130030016;  // field `name`
inline constexpr char kMsgInstanceNameTaken[] = "驱动实例名称已被占用";
inline constexpr int64_t kCodeInstanceEmpty = 130030017;  // kMsgDataEmpty
// Field `device`, `template`, `createTime` or `autoReload`.
inline constexpr int64_t kCodeInstanceFieldConvert = 130030018;
inline constexpr int64_t kCodeInstanceQuery = 130030019;
inline constexpr int64_t kCodeInstanceUsers = 130030020;
inline constexpr int64_t kCodeInstanceQuerySign = 130030021;
inline constexpr int64_t kCodeInstanceQueryErrorDecode = 130030022;
inline constexpr int64_t kCodeInstanceQueryBackendError = 130030023;  // the backend's message
inline constexpr int64_t kCodeInstanceDeleteSign = 130030024;
inline constexpr int64_t kCodeInstanceDeleteErrorDecode = 130030025;
inline constexpr int64_t kCodeInstanceDeleteBackendError = 130030026;  // the backend's message
inline constexpr int64_t kCodeInstanceNotFound = 130030027;
inline constexpr char kMsgInstanceNotFound[] = "未查到对应的驱动实例";

// 13004: instructs.
inline constexpr int64_t kCodeInstructQueryParam = 130040006;
inline constexpr int64_t kCodeInstructEmpty = 130040008;  // kMsgDataEmpty
inline constexpr int64_t kCodeInstructTimeFilter = 130040009;
// Field `time`, `command`, `tag` or `tableData`.
inline constexpr int64_t kCodeInstructFieldConvert = 130040010;
inline constexpr int64_t kCodeInstructRecordNoId = 130040011;  // field `tableData`
inline constexpr char kMsgInstructRecordNoId[] = "字段不存在或非字符串格式";
inline constexpr int64_t kCodeInstructConvertEmpty = 130040012;  // kMsgDataEmpty
inline constexpr int64_t kCodeInstructTableSchema = 130040013;
inline constexpr int64_t kCodeInstructRecordData = 130040014;
inline constexpr int64_t kCodeInstructNoTable = 130040015;
inline constexpr char kMsgInstructNoTable[] = "查询驱动日志所属表记录的表为空";
inline constexpr int64_t kCodeInstructUsers = 130040016;
inline constexpr int64_t kCodeInstructQueryTimeFilter = 130040017;
inline constexpr int64_t kCodeInstructRecordListDecode = 130040018;

// 13005: instruct logs.
inline constexpr int64_t kCodeInstructLogQueryParam = 130050006;
inline constexpr int64_t kCodeInstructLogEmpty = 130050008;  // kMsgDataEmpty
inline constexpr int64_t kCodeInstructLogTimeFilter = 130050009;
inline constexpr int64_t kCodeInstructRelationEmpty = 130050010;
inline constexpr char kMsgInstructRelationEmpty[] = "关系数据为空";

// Predefined response errors. Each is created once, on first use, and never modified: adjust a
// copy (errors::ToResponse) for one request. Each wraps an error with its own message text.
const Error& ErrBadRequest();               // 400, 400, "请求发生错误", data {}
const Error& ErrInvalidParent();            // 400, 400, "无效的父级节点", data {}
const Error& ErrNotAllowDeleteWithChild();  // 400, 400, "含有子级，不能删除", data {}
const Error& ErrNotAllowDelete();           // 400, 400, "资源不允许删除", data {}
const Error& ErrInvalidUserName();          // 400, 400, "无效的用户名", data {}
const Error& ErrInvalidPassword();          // 400, 400, "无效的密码", data {}
const Error& ErrInvalidUser();              // 400, 400, "无效的用户", data {}
const Error& ErrUserDisable();      // 400, 400, "用户被禁用，请联系管理员", data {}
const Error& ErrNoPerm();           // 401, 401, "无访问权限"
const Error& ErrInvalidToken();     // 401, 401, "令牌失效"
const Error& ErrNotToken();         // 401, 401, "未找到令牌"
const Error& ErrNotFound();         // 404, 100030002, "资源不存在"
const Error& ErrMethodNotAllow();   // 405, 405, "方法不被允许"
const Error& ErrTooManyRequests();  // 429, 429, "请求过于频繁"
const Error& ErrInternalServer();   // 500, 500, "服务器发生错误"
// The HTTP middleware's rate-limit error: 429, 100030004, "请求过于频繁".
const Error& ErrMiddlewareTooManyRequests();
// The token verifier's invalid-token error: 401, 100010002, "无效令牌或者签名方法".
const Error& ErrTokenInvalid();

}  // namespace errors
