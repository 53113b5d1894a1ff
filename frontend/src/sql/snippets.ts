// The SQL help library: 11 entries, each in the six dialects, with the code
// inserted (snippet syntax, "${1:column}" tab stops) and a ready example.
export type SnippetDialect = 'postgreSQL' | 'mySQL' | 'sqlite' | 'sqlServer' | 'oracle' | 'mongoDB'
export type SnippetCategory = 'datetime' | 'timezone' | 'json' | 'conditionals' | 'window'

export interface SnippetCode {
  code: string
  example: string
}

export interface SqlSnippet {
  id: string
  name: string
  description: string
  category: SnippetCategory
  dialects: Record<SnippetDialect, SnippetCode>
}

const OR = ' -- hoặc '

function c(code: string, example: string): SnippetCode {
  return { code, example }
}

function lines(...parts: string[]): string {
  return parts.join('\n')
}

export const SqlSnippetLibrary: SqlSnippet[] = [
  {
    id: 'dt_cast_date',
    name: 'Timestamp to Date',
    description: 'Trích xuất phần ngày (YYYY-MM-DD) từ giá trị timestamp/datetime.',
    category: 'datetime',
    dialects: {
      postgreSQL: c('CAST(${1:column} AS DATE)', 'CAST(created_at AS DATE)' + OR + 'created_at::date'),
      mySQL: c('DATE(${1:column})', 'DATE(created_at)'),
      sqlite: c('DATE(${1:column})', 'DATE(created_at)'),
      sqlServer: c('CAST(${1:column} AS DATE)', 'CAST(created_at AS DATE)'),
      oracle: c('TRUNC(${1:column})', 'TRUNC(created_at)'),
      mongoDB: c(
        lines('{', '  $dateToString: {', '    format: "%Y-%m-%d",', '    date: "$${1:column}"', '  }', '}'),
        lines('{', '  $dateToString: {', '    format: "%Y-%m-%d",', '    date: "$createdAt"', '  }', '}'),
      ),
    },
  },
  {
    id: 'dt_format_str',
    name: 'Format Timestamp to String',
    description: 'Chuyển đổi timestamp thành chuỗi ký tự theo định dạng tùy chỉnh.',
    category: 'datetime',
    dialects: {
      postgreSQL: c("TO_CHAR(${1:column}, '${2:YYYY-MM-DD HH24:MI:SS}')", "TO_CHAR(created_at, 'YYYY-MM-DD HH24:MI:SS')"),
      mySQL: c("DATE_FORMAT(${1:column}, '${2:%Y-%m-%d %H:%i:%s}')", "DATE_FORMAT(created_at, '%Y-%m-%d %H:%i:%s')"),
      sqlite: c("STRFTIME('${2:%Y-%m-%d %H:%M:%S}', ${1:column})", "STRFTIME('%Y-%m-%d %H:%M:%S', created_at)"),
      sqlServer: c('CONVERT(VARCHAR(${2:19}), ${1:column}, ${3:120})', 'CONVERT(VARCHAR(19), created_at, 120)'),
      oracle: c("TO_CHAR(${1:column}, '${2:YYYY-MM-DD HH24:MI:SS}')", "TO_CHAR(created_at, 'YYYY-MM-DD HH24:MI:SS')"),
      mongoDB: c(
        lines('{', '  $dateToString: {', '    format: "${2:%Y-%m-%d %H:%M:%S}",', '    date: "$${1:column}"', '  }', '}'),
        lines('{', '  $dateToString: {', '    format: "%Y-%m-%d %H:%M:%S",', '    date: "$createdAt"', '  }', '}'),
      ),
    },
  },
  {
    id: 'dt_epoch_to_ts',
    name: 'Unix Epoch to Timestamp',
    description: 'Đổi số giây/mili giây Unix Epoch thành kiểu DateTime/Timestamp.',
    category: 'datetime',
    dialects: {
      postgreSQL: c('TO_TIMESTAMP(${1:epoch_seconds_col})', 'TO_TIMESTAMP(created_at_sec)' + OR + 'TO_TIMESTAMP(created_at_ms / 1000.0)'),
      mySQL: c('FROM_UNIXTIME(${1:epoch_seconds_col})', 'FROM_UNIXTIME(created_at_sec)' + OR + 'FROM_UNIXTIME(created_at_ms / 1000)'),
      sqlite: c("DATETIME(${1:epoch_seconds_col}, 'unixepoch')", "DATETIME(created_at, 'unixepoch')"),
      sqlServer: c("DATEADD(second, ${1:epoch_seconds_col}, '1970-01-01')", "DATEADD(second, created_at, '1970-01-01')"),
      oracle: c(
        "TO_TIMESTAMP('1970-01-01 00:00:00','YYYY-MM-DD HH24:MI:SS') + NUMTODSINTERVAL(${1:epoch_seconds_col}, 'SECOND')",
        "TO_TIMESTAMP('1970-01-01 00:00:00','YYYY-MM-DD HH24:MI:SS') + NUMTODSINTERVAL(created_at, 'SECOND')",
      ),
      mongoDB: c(lines('{', '  $toDate: "$${1:epoch_seconds_col}"', '}'), lines('{', '  $toDate: "$createdAt"', '}')),
    },
  },
  {
    id: 'dt_ts_to_epoch',
    name: 'Timestamp to Unix Epoch',
    description: 'Chuyển đổi kiểu DateTime/Timestamp sang số nguyên Unix Epoch (giây).',
    category: 'datetime',
    dialects: {
      postgreSQL: c('EXTRACT(EPOCH FROM ${1:column})', 'EXTRACT(EPOCH FROM created_at)'),
      mySQL: c('UNIX_TIMESTAMP(${1:column})', 'UNIX_TIMESTAMP(created_at)'),
      sqlite: c("STRFTIME('%s', ${1:column})", "STRFTIME('%s', created_at)"),
      sqlServer: c("DATEDIFF(second, '1970-01-01', ${1:column})", "DATEDIFF(second, '1970-01-01', created_at)"),
      oracle: c(
        "(CAST(${1:column} AS DATE) - TO_DATE('1970-01-01','YYYY-MM-DD')) * 86400",
        "(CAST(created_at AS DATE) - TO_DATE('1970-01-01','YYYY-MM-DD')) * 86400",
      ),
      mongoDB: c(lines('{', '  $toLong: "$${1:column}"', '}'), lines('{', '  $toLong: "$createdAt"', '}')),
    },
  },
  {
    id: 'dt_current',
    name: 'Get Current Date & Time',
    description: 'Lấy thời gian hiện tại của hệ thống database.',
    category: 'datetime',
    dialects: {
      postgreSQL: c('CURRENT_TIMESTAMP', 'CURRENT_TIMESTAMP' + OR + 'NOW()'),
      mySQL: c('NOW()', 'NOW()'),
      sqlite: c("DATETIME('now')", "DATETIME('now')" + OR + 'CURRENT_TIMESTAMP'),
      sqlServer: c('GETDATE()', 'GETDATE()' + OR + 'CURRENT_TIMESTAMP'),
      oracle: c('CURRENT_TIMESTAMP', 'CURRENT_TIMESTAMP' + OR + 'SYSDATE'),
      mongoDB: c('$$NOW', '$$NOW'),
    },
  },
  {
    id: 'dt_add_interval',
    name: 'Add Interval to DateTime',
    description: 'Cộng một khoảng thời gian (ngày, giờ, phút) vào timestamp.',
    category: 'datetime',
    dialects: {
      postgreSQL: c("${1:column} + INTERVAL '${2:7 days}'", "created_at + INTERVAL '7 days'"),
      mySQL: c('DATE_ADD(${1:column}, INTERVAL ${2:7} ${3:DAY})', 'DATE_ADD(created_at, INTERVAL 7 DAY)'),
      sqlite: c("DATETIME(${1:column}, '+${2:7} ${3:days}')", "DATETIME(created_at, '+7 days')"),
      sqlServer: c('DATEADD(${3:day}, ${2:7}, ${1:column})', 'DATEADD(day, 7, created_at)'),
      oracle: c("${1:column} + INTERVAL '${2:7}' ${3:DAY}", "created_at + INTERVAL '7' DAY"),
      mongoDB: c(
        lines('{', '  $dateAdd: {', '    startDate: "$${1:column}",', '    unit: "${3:day}",', '    amount: ${2:7}', '  }', '}'),
        lines('{', '  $dateAdd: {', '    startDate: "$createdAt",', '    unit: "day",', '    amount: 7', '  }', '}'),
      ),
    },
  },
  {
    id: 'tz_convert',
    name: 'Convert Timezone',
    description: 'Chuyển đổi múi giờ của giá trị timestamp sang múi giờ mong muốn.',
    category: 'timezone',
    dialects: {
      postgreSQL: c(
        "${1:column} AT TIME ZONE '${2:UTC}' AT TIME ZONE '${3:Asia/Ho_Chi_Minh}'",
        "created_at AT TIME ZONE 'UTC' AT TIME ZONE 'Asia/Ho_Chi_Minh'",
      ),
      mySQL: c("CONVERT_TZ(${1:column}, '${2:UTC}', '${3:Asia/Ho_Chi_Minh}')", "CONVERT_TZ(created_at, 'UTC', 'Asia/Ho_Chi_Minh')"),
      sqlite: c(
        "DATETIME(${1:column}, 'localtime') -- Chỉ đổi từ UTC sang múi giờ máy khách local",
        "DATETIME(created_at, 'localtime')",
      ),
      sqlServer: c(
        "${1:column} AT TIME ZONE '${2:UTC}' AT TIME ZONE '${3:SE Asia Standard Time}'",
        "created_at AT TIME ZONE 'UTC' AT TIME ZONE 'SE Asia Standard Time'",
      ),
      oracle: c(
        "FROM_TZ(CAST(${1:column} AS TIMESTAMP), '${2:UTC}') AT TIME ZONE '${3:Asia/Ho_Chi_Minh}'",
        "FROM_TZ(CAST(created_at AS TIMESTAMP), 'UTC') AT TIME ZONE 'Asia/Ho_Chi_Minh'",
      ),
      mongoDB: c(
        lines(
          '{',
          '  $dateToString: {',
          '    format: "%Y-%m-%d %H:%M:%S",',
          '    date: "$${1:column}",',
          '    timezone: "${3:Asia/Ho_Chi_Minh}"',
          '  }',
          '}',
        ),
        lines(
          '{',
          '  $dateToString: {',
          '    format: "%Y-%m-%d %H:%M:%S",',
          '    date: "$createdAt",',
          '    timezone: "Asia/Ho_Chi_Minh"',
          '  }',
          '}',
        ),
      ),
    },
  },
  {
    id: 'json_extract',
    name: 'Extract JSON Value',
    description: 'Trích xuất giá trị từ khóa hoặc đường dẫn của cột JSON.',
    category: 'json',
    dialects: {
      postgreSQL: c("${1:column}->>'${2:key}'", "attributes->>'user_id'"),
      mySQL: c("JSON_UNQUOTE(JSON_EXTRACT(${1:column}, '$.${2:key}'))", "attributes->>'$.user_id'"),
      sqlite: c("JSON_EXTRACT(${1:column}, '$.${2:key}')", "JSON_EXTRACT(attributes, '$.user_id')"),
      sqlServer: c("JSON_VALUE(${1:column}, '$.${2:key}')", "JSON_VALUE(attributes, '$.user_id')"),
      oracle: c("JSON_VALUE(${1:column}, '$.${2:key}')", "JSON_VALUE(attributes, '$.user_id')"),
      mongoDB: c('"$${1:column}.${2:key}"', '"$attributes.user_id"'),
    },
  },
  {
    id: 'cond_coalesce',
    name: 'Coalesce (Handle Null)',
    description: 'Trả về giá trị mặc định đầu tiên nếu cột bị NULL.',
    category: 'conditionals',
    dialects: {
      postgreSQL: c('COALESCE(${1:column}, ${2:default_value})', "COALESCE(status, 'unknown')"),
      mySQL: c('IFNULL(${1:column}, ${2:default_value})', "IFNULL(status, 'unknown')" + OR + 'COALESCE'),
      sqlite: c('COALESCE(${1:column}, ${2:default_value})', "COALESCE(status, 'unknown')" + OR + 'IFNULL'),
      sqlServer: c('ISNULL(${1:column}, ${2:default_value})', "ISNULL(status, 'unknown')" + OR + 'COALESCE'),
      oracle: c('NVL(${1:column}, ${2:default_value})', "NVL(status, 'unknown')"),
      mongoDB: c(lines('{', '  $ifNull: ["$${1:column}", ${2:default_value}]', '}'), lines('{', '  $ifNull: ["$status", "unknown"]', '}')),
    },
  },
  {
    id: 'cond_case',
    name: 'CASE WHEN Statement',
    description: 'Câu lệnh rẽ nhánh điều kiện logic.',
    category: 'conditionals',
    dialects: {
      postgreSQL: c('CASE WHEN ${1:condition} THEN ${2:value1} ELSE ${3:value2} END', "CASE WHEN age >= 18 THEN 'Adult' ELSE 'Minor' END"),
      mySQL: c('CASE WHEN ${1:condition} THEN ${2:value1} ELSE ${3:value2} END', "CASE WHEN age >= 18 THEN 'Adult' ELSE 'Minor' END"),
      sqlite: c('CASE WHEN ${1:condition} THEN ${2:value1} ELSE ${3:value2} END', "CASE WHEN age >= 18 THEN 'Adult' ELSE 'Minor' END"),
      sqlServer: c('CASE WHEN ${1:condition} THEN ${2:value1} ELSE ${3:value2} END', "CASE WHEN age >= 18 THEN 'Adult' ELSE 'Minor' END"),
      oracle: c('CASE WHEN ${1:condition} THEN ${2:value1} ELSE ${3:value2} END', "CASE WHEN age >= 18 THEN 'Adult' ELSE 'Minor' END"),
      mongoDB: c(
        lines('{', '  $cond: {', '    if: { ${1:condition} },', '    then: ${2:value1},', '    else: ${3:value2}', '  }', '}'),
        lines('{', '  $cond: {', '    if: { $gte: ["$age", 18] },', '    then: "Adult",', '    else: "Minor"', '  }', '}'),
      ),
    },
  },
  {
    id: 'win_row_number',
    name: 'Row Number (Window)',
    description: 'Đánh số thứ tự tăng dần cho các dòng trong nhóm phân vùng.',
    category: 'window',
    dialects: {
      postgreSQL: c('ROW_NUMBER() OVER (PARTITION BY ${1:partition_col} ORDER BY ${2:sort_col})', 'ROW_NUMBER() OVER (PARTITION BY group_id ORDER BY created_at DESC)'),
      mySQL: c('ROW_NUMBER() OVER (PARTITION BY ${1:partition_col} ORDER BY ${2:sort_col})', 'ROW_NUMBER() OVER (PARTITION BY group_id ORDER BY created_at DESC)'),
      sqlite: c('ROW_NUMBER() OVER (PARTITION BY ${1:partition_col} ORDER BY ${2:sort_col})', 'ROW_NUMBER() OVER (PARTITION BY group_id ORDER BY created_at DESC)'),
      sqlServer: c('ROW_NUMBER() OVER (PARTITION BY ${1:partition_col} ORDER BY ${2:sort_col})', 'ROW_NUMBER() OVER (PARTITION BY group_id ORDER BY created_at DESC)'),
      oracle: c('ROW_NUMBER() OVER (PARTITION BY ${1:partition_col} ORDER BY ${2:sort_col})', 'ROW_NUMBER() OVER (PARTITION BY group_id ORDER BY created_at DESC)'),
      mongoDB: c(
        lines(
          '{',
          '  $setWindowFields: {',
          '    partitionBy: "$${1:partition_col}",',
          '    sortBy: { ${2:sort_col}: -1 },',
          '    output: {',
          '      rowNumber: { $documentNumber: {} }',
          '    }',
          '  }',
          '}',
        ),
        lines(
          '{',
          '  $setWindowFields: {',
          '    partitionBy: "$group_id",',
          '    sortBy: { createdAt: -1 },',
          '    output: {',
          '      rowNumber: { $documentNumber: {} }',
          '    }',
          '  }',
          '}',
        ),
      ),
    },
  },
]

// Makes a library code safe for the editor's snippet engine: tab stops
// ("$1", "${1:text}") stay, while every other "$", a "}" that closes no tab
// stop and "\" are escaped, so MongoDB's "$toDate" or "{ ... }" stay literal.
export function toSnippet(code: string): string {
  let out = ''
  let depth = 0
  for (let i = 0; i < code.length; i++) {
    const ch = code[i]
    if (ch === '\\') {
      out += '\\\\'
    } else if (ch === '$') {
      const stop = /^\$(\d+)/.exec(code.slice(i))
      const open = /^\$\{(\d+)(:|\})/.exec(code.slice(i))
      if (open) {
        out += '${' + open[1] + open[2]
        i += open[0].length - 1
        if (open[2] === ':') depth++
      } else if (stop) {
        out += stop[0]
        i += stop[0].length - 1
      } else out += '\\$'
    } else if (ch === '}') {
      if (depth > 0) {
        depth--
        out += '}'
      } else out += '\\}'
    } else out += ch
  }
  return out
}

// Escapes a plain text (a column name) for use inside a snippet.
export function escapeSnippetText(text: string): string {
  return text.replace(/[\\$}]/g, (m) => '\\' + m)
}
